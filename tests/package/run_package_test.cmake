# Installs the build into WORK_DIR/prefix, builds the application in APP_SOURCE_DIR
# against it with find_package, runs it, and compiles it once more with the flags
# pkg-config gives.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component Unspecified
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
# The monitoring tools come with the library (when the build made them).
if(EXISTS ${BUILD_DIR}/tools/gfex_md_stat)
  foreach(tool gfex_md_stat gfex_md_exporter)
    execute_process(COMMAND ${prefix}/bin/${tool} --help RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 0 OR NOT out MATCHES "usage: ${tool}")
      message(FATAL_ERROR "the installed ${tool} does not run: ${rc} ${out}")
    endif()
  endforeach()
endif()
set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${APP_SOURCE_DIR} -B ${WORK_DIR}/app -G Ninja
                  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_CXX_FLAGS=${flags}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the application against the installed package failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}/app RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the application against the installed package failed")
endif()
execute_process(COMMAND ${WORK_DIR}/app/gfex_package_app RESULT_VARIABLE rc OUTPUT_VARIABLE out)
message(STATUS "${out}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "created and destroyed")
  message(FATAL_ERROR "the application did not run: ${rc}")
endif()

execute_process(COMMAND ${WORK_DIR}/app/gfex_package_recording RESULT_VARIABLE rc OUTPUT_VARIABLE out)
message(STATUS "${out}")
if(NOT rc EQUAL 0 OR NOT out MATCHES "recorded and read back")
  message(FATAL_ERROR "the recording application did not run: ${rc} ${out}")
endif()
if(NOT EXISTS ${prefix}/bin/gfex_md_record)
  message(FATAL_ERROR "gfex_md_record is not installed")
endif()

# pkg-config, where the machine has it.
find_program(PKG_CONFIG pkg-config)
if(PKG_CONFIG)
  set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig:${prefix}/lib64/pkgconfig:${prefix}/lib/x86_64-linux-gnu/pkgconfig)
  execute_process(COMMAND ${PKG_CONFIG} --define-variable=prefix=${prefix} --cflags --libs vemogfexmd OUTPUT_VARIABLE pc RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "pkg-config does not know vemogfexmd")
  endif()
  separate_arguments(pc_args UNIX_COMMAND "${pc}")
  execute_process(COMMAND ${CXX} ${flags} -std=c++11 ${APP_SOURCE_DIR}/main.cpp ${pc_args} -o ${WORK_DIR}/app_pc
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "building with pkg-config's flags failed")
  endif()
endif()
