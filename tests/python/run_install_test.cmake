# Installs the build into WORK_DIR/prefix and imports the installed module with only
# that prefix on the module path: it must load the installed library through its
# relative RPATH, and its type stub must lie beside it.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed")
endif()
set(check [=[
import os, sys
import gfexmd
prefix = os.path.realpath(sys.argv[1])
module = os.path.realpath(gfexmd.__file__)
assert module.startswith(prefix + os.sep), module
assert os.path.isfile(os.path.join(os.path.dirname(module), "gfexmd.pyi")), "no stub beside the module"
libraries = {line.split()[-1] for line in open("/proc/self/maps") if "libvemogfexmd" in line}
assert libraries and all(os.path.realpath(l).startswith(prefix + os.sep) for l in libraries), libraries
gfexmd.MdApi().close()
print("installed module", module, "with", sorted(libraries)[0])
]=])
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LD_LIBRARY_PATH
                  PYTHONPATH=${prefix}/${MODULE_DIR} PYTHONDONTWRITEBYTECODE=1
                  ${PYTHON} -c "${check}" ${prefix}
                WORKING_DIRECTORY ${WORK_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message(STATUS "${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the installed module does not import: ${err}")
endif()
