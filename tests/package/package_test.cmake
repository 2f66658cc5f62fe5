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
