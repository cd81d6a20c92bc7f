# Shared build settings for the test, fuzz and benchmark programs.

set(OSTREL_SHARED_DIR ${CMAKE_SOURCE_DIR}/../shared CACHE PATH "shared project data (conformance corpora)")
get_filename_component(OSTREL_SHARED_DIR ${OSTREL_SHARED_DIR} ABSOLUTE)

# Compile definitions every test program gets: where the sources, the build
# and the shared conformance data are.
function(ostrel_test_defs target)
    target_compile_definitions(${target} PRIVATE
        OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        OSTREL_BINARY_DIR="${CMAKE_BINARY_DIR}"
        OSTREL_SHARED_DIR="${OSTREL_SHARED_DIR}")
endfunction()
