# One set of warnings for every target of ours. The firmware gets the C++17 set it has on the
# board; the host board and tools get C++20.
function(shotlink_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion
                                           -Wno-sign-conversion -Wno-missing-field-initializers -Wcast-align)
  if(SHOTLINK_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

function(shotlink_host_target target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  shotlink_warnings(${target})
endfunction()
