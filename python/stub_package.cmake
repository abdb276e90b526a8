# Makes the stub-only package's __init__.pyi from the generated stub: SceneBuilder is an
# extension type with its own instance layout and the binding library's metaclass, which
# the generator does not write on the class line.
#   cmake -DSTUB=<generated .pyi> -DOUTPUT=<__init__.pyi> -P stub_package.cmake
file(READ "${STUB}" text)
string(FIND "${text}" "\nclass SceneBuilder:\n" at)
if(at EQUAL -1)
  message(FATAL_ERROR "stub_package.cmake: no 'class SceneBuilder:' line in ${STUB}")
endif()
string(REPLACE "\nclass SceneBuilder:\n" "\n@disjoint_base\nclass SceneBuilder(metaclass=_BindingType):\n" text "${text}")
file(WRITE "${OUTPUT}" "${text}")
