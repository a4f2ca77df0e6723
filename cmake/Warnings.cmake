# Warnings every target of ours gets; third-party headers come in as SYSTEM.
function(qferrow_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wno-unused-parameter)
endfunction()
