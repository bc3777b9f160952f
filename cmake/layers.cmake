# Each layer linked alone with the layers below it, every object of it
# included: a call from a layer into one above it is an undefined symbol,
# and the build fails here.
set(LAYER_CHECK_MAIN ${CMAKE_BINARY_DIR}/generated/layer_check_main.cpp)
file(WRITE ${LAYER_CHECK_MAIN} "int main() { return 0; }\n")
foreach(layer util serial xfr charger)
  add_executable(linkcheck_${layer} ${LAYER_CHECK_MAIN})
  target_link_libraries(linkcheck_${layer} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${layer}lib>")
endforeach()
