# Warnings every target of ours gets; third-party headers come in as SYSTEM.
function(qferrow_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
  if((QFERROW_SANITIZE OR QFERROW_FUZZ) AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC's flow analysis runs on the instrumented code and then reports bytes of
    # std::variant, std::optional and std::function moves as maybe uninitialized
    # that the plain build (same sources) proves set.
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()
