# Compiles the first C++ block of README.md as an application would, with C++11 and
# strict warnings, so the example cannot drift from the headers.
file(READ ${README} text)
string(FIND "${text}" "```cpp\n" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "README.md has no C++ example")
endif()
math(EXPR begin "${begin} + 7")
string(SUBSTRING "${text}" ${begin} -1 rest)
string(FIND "${rest}" "```" end)
string(SUBSTRING "${rest}" 0 ${end} example)
file(MAKE_DIRECTORY ${WORK_DIR})
file(WRITE ${WORK_DIR}/readme_example.cpp "${example}")
execute_process(COMMAND ${CXX} -std=c++11 -fsyntax-only -Wall -Wextra -pedantic -Werror -I${INCLUDE_DIR}
                  ${WORK_DIR}/readme_example.cpp
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the README example does not compile with ${CXX}")
endif()
