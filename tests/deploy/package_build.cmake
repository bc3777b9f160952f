# Builds a lab's package twice from this source tree, in one scratch build
# directory (kept from run to run: a later run rebuilds only what changed):
# release 1 with the rigs RIGS_1, release 2 with RIGS_2 (rigs separated by
# "|"). Each package is left alone in WORK_DIR/release1 and
# WORK_DIR/release2 under the name cpack gives it.
#
# In: SOURCE_DIR, WORK_DIR, LAB, MAINTAINER, RIGS_1, RIGS_2, GENERATOR,
# BUILD_TYPE, C_COMPILER, CXX_COMPILER, CPACK.
foreach(release 1 2)
  string(REPLACE "|" ";" rigs "${RIGS_${release}}")
  file(REMOVE_RECURSE "${WORK_DIR}/release${release}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${WORK_DIR}/build" -G "${GENERATOR}"
            "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}" "-DCMAKE_C_COMPILER=${C_COMPILER}"
            "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" -DCHARGER_TESTS=OFF "-DCHARGER_RIGS=${rigs}"
            "-DCHARGER_LAB=${LAB}" "-DCHARGER_PACKAGE_RELEASE=${release}"
            "-DCHARGER_PACKAGE_MAINTAINER=${MAINTAINER}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${CMAKE_COMMAND}" --build "${WORK_DIR}/build" --parallel 2
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND "${CPACK}" -G DEB -B "${WORK_DIR}/release${release}"
                  WORKING_DIRECTORY "${WORK_DIR}/build" OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  # cpack's own scratch directory.
  file(REMOVE_RECURSE "${WORK_DIR}/release${release}/_CPack_Packages")
endforeach()
