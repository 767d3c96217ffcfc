# cmake -DPRESETS=<CMakePresets.json> -P CheckPresets.cmake
# The `release` preset builds what users get (KELVO_RELEASE on, no benchmarks); the benchmarks
# have a preset of their own, which is not a release build since they run against the stand-in.
file(READ ${PRESETS} presets)

# The cache value `variable` of configure preset `name`, "unset" when it sets none.
function(preset_value name variable out)
  string(JSON count LENGTH "${presets}" configurePresets)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON preset_name GET "${presets}" configurePresets ${i} name)
    if(preset_name STREQUAL name)
      string(JSON value ERROR_VARIABLE missing GET "${presets}" configurePresets ${i} cacheVariables ${variable})
      if(missing)
        set(value "unset")
      endif()
      set(${out} "${value}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "(no such preset)" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(expectation release:KELVO_RELEASE=ON release:KELVO_BENCH=unset bench:KELVO_BENCH=ON
                    bench:KELVO_RELEASE=unset)
  string(REGEX MATCH "^([^:]+):([^=]+)=(.*)$" _ "${expectation}")
  preset_value(${CMAKE_MATCH_1} ${CMAKE_MATCH_2} got)
  if(NOT got STREQUAL CMAKE_MATCH_3)
    string(APPEND failures "\n  preset ${CMAKE_MATCH_1}: ${CMAKE_MATCH_2} is ${got}, want ${CMAKE_MATCH_3}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "Build presets:${failures}")
endif()
