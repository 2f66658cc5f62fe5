# The installed package, as an application sees it: install into a private prefix,
# build a tiny application out of tree with find_package and pkg-config, run it.
add_test(NAME package.out_of_tree_app
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${PROJECT_BINARY_DIR}
    -DAPP_SOURCE_DIR=${CMAKE_CURRENT_SOURCE_DIR}/package/app
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/package_work
    -DCXX=${CMAKE_CXX_COMPILER}
    -DSANITIZE=${GFEX_SANITIZE}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/package/run_package_test.cmake)
set_tests_properties(package.out_of_tree_app PROPERTIES LABELS "unit;package" RUN_SERIAL TRUE)

# The shared library exports the API and nothing of its internals.
add_test(NAME package.exported_symbols
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:vemogfexmd>
    -P ${CMAKE_CURRENT_SOURCE_DIR}/package/check_exports.cmake)
set_tests_properties(package.exported_symbols PROPERTIES LABELS "unit;package")

# Applications may build with C++11 and strict warnings: both public headers, and the
# README's example, compile so with each compiler the machine has.
set(gfex_app_compilers ${CMAKE_CXX_COMPILER})
foreach(other g++ clang++)
  find_program(gfex_${other}_path NAMES ${other})
  if(gfex_${other}_path)
    list(APPEND gfex_app_compilers ${gfex_${other}_path})
  endif()
endforeach()
list(REMOVE_DUPLICATES gfex_app_compilers)
foreach(cxx IN LISTS gfex_app_compilers)
  get_filename_component(cxx_name ${cxx} NAME)
  add_test(NAME package.headers_cxx11.${cxx_name}
    COMMAND ${cxx} -std=c++11 -fsyntax-only -Wall -Wextra -pedantic -Werror
      -I${PROJECT_SOURCE_DIR}/exchange/gfex/interface ${CMAKE_CURRENT_SOURCE_DIR}/package/public_headers.cpp)
  add_test(NAME package.readme_example.${cxx_name}
    COMMAND ${CMAKE_COMMAND} -DCXX=${cxx} -DREADME=${PROJECT_SOURCE_DIR}/README.md
      -DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/exchange/gfex/interface
      -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/readme_example_${cxx_name}
      -P ${CMAKE_CURRENT_SOURCE_DIR}/package/compile_readme_example.cmake)
  set_tests_properties(package.headers_cxx11.${cxx_name} package.readme_example.${cxx_name}
    PROPERTIES LABELS "unit;package")
endforeach()
