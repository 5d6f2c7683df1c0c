// The one source of vyl_gtest_pch, the target that precompiles GoogleTest's
// header for every test executable; it compiles to nothing of its own.
