# Compiler flags shared by every target.
#
# Floating point: the console's float rules need plain IEEE single arithmetic
# without contraction; -ffast-math (and -Ofast) would switch the whole process
# to flush-to-zero through crtfastmath.o, so they are never used anywhere.
#
# AVX2/FMA: only the hot emulation libraries are built with them
# (zant_hot_target). Everything that runs before the processor check in the
# boot callback (the driver, the launcher, the command-line verbs, the settings
# store, the crash reporter) is a plain target. Hot libraries must not have
# dynamic static initialisers: those would run AVX code before `main`. The test
# "hot_libraries_have_no_static_initialisers" checks that.

set(ZANT_COMMON_WARNINGS -Wall -Wextra -Wno-unused-parameter)
if(ZANT_WERROR)
  list(APPEND ZANT_COMMON_WARNINGS -Werror)
endif()

add_compile_options(-ffp-contract=off -fno-strict-aliasing)

if(ZANT_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(ZANT_TSAN)
  if(ZANT_SANITIZE)
    message(FATAL_ERROR "ZANT_TSAN and ZANT_SANITIZE cannot be combined: ThreadSanitizer runs alone")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

set(ZANT_HOT_TARGETS "" CACHE INTERNAL "hot libraries")

function(zant_plain_target target)
  target_compile_options(${target} PRIVATE ${ZANT_COMMON_WARNINGS})
endfunction()

function(zant_hot_target target)
  target_compile_options(${target} PRIVATE ${ZANT_COMMON_WARNINGS})
  if(ZANT_X86_AVX2)
    target_compile_options(${target} PRIVATE -mavx2 -mfma)
  endif()
  set(ZANT_HOT_TARGETS "${ZANT_HOT_TARGETS};${target}" CACHE INTERNAL "hot libraries")
endfunction()
