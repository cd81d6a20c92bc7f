# Shared build settings for the test, fuzz and benchmark programs.

# Compile definitions every test program gets: where the sources and the
# build are. Test data lies in the tree (tests/data) or in what
# tools/install-deps.sh unpacks (.cache/npm); nothing outside the clone is read.
function(ostrel_test_defs target)
    target_compile_definitions(${target} PRIVATE
        OSTREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        OSTREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()
