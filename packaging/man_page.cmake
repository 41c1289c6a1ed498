# Makes one gzipped man page (cmake -P). Two forms:
#   -DSOURCE=page.1 -DOUTPUT=page.1.gz
#       a hand-written page, compressed as it is;
#   -DHELP2MAN=... -DPROGRAM=... -DVERSION=... -DINCLUDE=page.h2m -DOUTPUT=page.1.gz
#       a page written by help2man from the program's --help, with the extra sections of
#       INCLUDE. An "Exit codes:" block of the help becomes the EXIT STATUS section; with
#       -DREQUIRE_EXIT_CODES=ON the help must have one.

foreach(var OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man_page.cmake: ${var} is not set")
  endif()
endforeach()
get_filename_component(output_dir "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${output_dir}")
string(REGEX REPLACE "\\.gz$" "" page "${OUTPUT}")

if(DEFINED SOURCE)
  configure_file("${SOURCE}" "${page}" COPYONLY)
else()
  # The program runs only to print its help; a sanitizer's leak report would end up in the page.
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
  # help2man dates the page from SOURCE_DATE_EPOCH when that is set (reproducible builds).
  execute_process(
    COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --version-string=${VERSION}
            --section=1 --include=${INCLUDE} --output=${page} ${PROGRAM}
    RESULT_VARIABLE result
    ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "help2man failed on ${PROGRAM}: ${errors}")
  endif()

  # help2man leaves a help text's "Exit codes:" as a sub-heading in OPTIONS, with whatever
  # paragraphs follow it. The codes become a section of their own after those paragraphs.
  file(READ "${page}" text)
  string(REGEX MATCH "\n\\.SS \"Exit (codes|status):?\"\n" heading "${text}")
  if(heading)
    string(FIND "${text}" "${heading}" start)
    string(LENGTH "${heading}" heading_length)
    string(SUBSTRING "${text}" 0 ${start} before)
    math(EXPR list_start "${start} + ${heading_length}")
    string(SUBSTRING "${text}" ${list_start} -1 rest)
    # The list of codes ends at the first paragraph or heading that is not one of its entries.
    string(LENGTH "${rest}" list_length)
    foreach(marker "\n.PP\n" "\n.SH " "\n.SS ")
      string(FIND "${rest}" "${marker}" at)
      if(at GREATER_EQUAL 0 AND at LESS list_length)
        set(list_length ${at})
      endif()
    endforeach()
    string(SUBSTRING "${rest}" 0 ${list_length} codes)
    string(SUBSTRING "${rest}" ${list_length} -1 after)
    string(FIND "${after}" "\n.SH " next_section)
    if(next_section LESS 0)
      string(LENGTH "${after}" next_section)
    endif()
    string(SUBSTRING "${after}" 0 ${next_section} remainder)
    string(SUBSTRING "${after}" ${next_section} -1 later)
    set(text "${before}${remainder}\n.SH \"EXIT STATUS\"\n${codes}${later}")
    file(WRITE "${page}" "${text}")
  elseif(REQUIRE_EXIT_CODES)
    message(FATAL_ERROR "${PROGRAM} --help lists no \"Exit codes:\"; its man page needs them")
  endif()
endif()

# Man pages are installed compressed, without a time stamp in the archive.
execute_process(COMMAND gzip -9n -c "${page}" OUTPUT_FILE "${OUTPUT}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${page}")
endif()
