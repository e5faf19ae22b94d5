# Checks that docs/techniques.md carries the technique set's part exactly as
# the build generated it from the schema (between the BEGIN and END markers).
#   cmake -DDOC=docs/techniques.md -DGENERATED=build/x64/doc/techniques-set.md -P this
set(begin "<!-- BEGIN technique set -->\n")
set(end "<!-- END technique set -->")
file(READ "${DOC}" doc)
file(READ "${GENERATED}" generated)
string(FIND "${doc}" "${begin}" b)
string(FIND "${doc}" "${end}" e)
if(b LESS 0 OR e LESS b)
  message(FATAL_ERROR "${DOC}: no BEGIN/END technique set markers")
endif()
string(LENGTH "${begin}" bl)
math(EXPR start "${b} + ${bl}")
math(EXPR len "${e} - ${start}")
string(SUBSTRING "${doc}" ${start} ${len} part)
if(NOT part STREQUAL generated)
  message(FATAL_ERROR "${DOC} does not match the technique schema: run "
                      "tools/update-technique-docs.sh after changing techniques/*.tdef")
endif()
message(STATUS "${DOC}: the technique set matches the schema")
