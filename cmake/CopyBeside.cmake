# Copies the technique files, the technique schema and the firmware images a
# Linux tree made (FROM, its lib/) beside the Windows DLL (TO), where the
# library looks for the files a host names without a directory. Run at each
# build; a file already there and equal is left alone.
file(GLOB files ${FROM}/*.ecc ${FROM}/*.json ${FROM}/*.bin ${FROM}/*.xlx ${FROM}/*.bit
  ${FROM}/*.txt ${FROM}/*.flash)
if(NOT files)
  message(FATAL_ERROR "no technique files in ${FROM}: build the Linux tree first")
endif()
foreach(f ${files})
  file(COPY ${f} DESTINATION ${TO})
endforeach()
