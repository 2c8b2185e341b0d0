# Run at install: writes the menu entry with the installed program's full
# path. A menu starts the entry with the session's PATH, which need not hold
# the prefix. The path is the prefix the install is made for (`cmake --install
# --prefix` included); DESTDIR only stages the files.
set(bindir "${YELT_BINDIR}")
if(NOT IS_ABSOLUTE "${bindir}")
  set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
endif()
set(program "${bindir}/${YELT_PROGRAM}")
# Quoted as an entry's arguments are: within the quotes \ " ` $ take a
# backslash, which the entry's own escaping doubles; % is doubled as a field
# code would be.
string(REGEX REPLACE [[([\"`$])]] [[\\\\\1]] program "${program}")
string(REPLACE "%" "%%" program "${program}")
set(YELT_DESKTOP_EXEC "\"${program}\"")
configure_file("${YELT_DESKTOP_TEMPLATE}" "${YELT_DESKTOP_STAGED}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${YELT_DATADIR}/applications" TYPE FILE FILES "${YELT_DESKTOP_STAGED}")
