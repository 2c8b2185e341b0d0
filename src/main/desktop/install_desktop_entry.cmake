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
# Written straight where the install writes: the one installing may read the
# build tree without being allowed to write in it.
file(READ "${YELT_DESKTOP_TEMPLATE}" entry)
string(CONFIGURE "${entry}" entry @ONLY)
set(entry_path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${YELT_DATADIR}/applications/${YELT_DESKTOP_NAME}")
message(STATUS "Installing: ${entry_path}")
file(WRITE "${entry_path}" "${entry}")
file(CHMOD "${entry_path}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry_path}")
