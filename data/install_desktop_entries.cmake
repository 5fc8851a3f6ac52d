# Install-time part of data/CMakeLists.txt: writes the desktop entries and the Nautilus script with
# the programs' installed paths, installs them, and refreshes the desktop database of a direct
# install (a package leaves that to the system's triggers).

foreach(dir BINDIR DATADIR)
  if(IS_ABSOLUTE "${ZUVO_${dir}}")
    set(${dir} "${ZUVO_${dir}}")
  else()
    set(${dir} "${CMAKE_INSTALL_PREFIX}/${ZUVO_${dir}}")
  endif()
endforeach()

# A program as the first word of an Exec line, and as a shell word. Double quotes keep spaces;
# a path holding a character that even they would change (", `, $, \, %, a line break) is not
# written, and the entries then find the program on PATH.
function(zuvo_program_word program out)
  set(path "${BINDIR}/${program}")
  set(word "${program}")
  if(path MATCHES "[\"`$\\\\%\n\r\t]")
    message(WARNING "The desktop entries call ${program} through PATH: its installed path cannot be quoted: ${path}")
  elseif(path MATCHES "^[-A-Za-z0-9_./+@,:=]+$")
    set(word "${path}")
  else()
    set(word "\"${path}\"")
  endif()
  set(${out} "${word}" PARENT_SCOPE)
endfunction()

zuvo_program_word(zuvo ZUVO_EXEC)
zuvo_program_word(zuvo-share ZUVO_SHARE_EXEC)
set(ZUVO_SHARE_SH "${ZUVO_SHARE_EXEC}")
if(NOT ZUVO_SHARE_SH MATCHES "^\"")
  set(ZUVO_SHARE_SH "\"${ZUVO_SHARE_SH}\"")
endif()

# A folder of its own for each install, so that installs from one build folder never meet.
string(RANDOM LENGTH 12 run)
set(out "${ZUVO_DATA_BINARY_DIR}/install-${run}")
set(src "${ZUVO_DATA_SOURCE_DIR}")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(runnable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# install_entry(TEMPLATE OUTPUT DESTINATION PERMISSION...): the template filled in, then installed.
function(install_entry template output destination)
  configure_file("${src}/${template}" "${out}/${output}" @ONLY)
  file(INSTALL DESTINATION "${destination}" TYPE FILE PERMISSIONS ${ARGN} FILES "${out}/${output}")
endfunction()

install_entry(zuvo.desktop.in applications/zuvo.desktop "${DATADIR}/applications" ${readable})
# "Open With" in every file manager that lists applications by file type.
install_entry(file-managers/zuvo-send.desktop.in applications/zuvo-send.desktop "${DATADIR}/applications" ${readable})
install_entry(file-managers/zuvo-send.nemo_action.in nemo/zuvo-send.nemo_action "${DATADIR}/nemo/actions" ${readable})
# Dolphin runs service menus only from files marked executable.
install_entry(file-managers/zuvo-send-dolphin.desktop.in kio/zuvo-send.desktop "${DATADIR}/kio/servicemenus" ${runnable})
install_entry(file-managers/zuvo-send-thunar.desktop.in thunar/zuvo-send.desktop "${DATADIR}/Thunar/sendto" ${readable})
# Nautilus reads scripts from the user's own folder only (~/.local/share/nautilus/scripts), so the
# script is installed beside Zuvo's data, for each user to link there.
install_entry("file-managers/send-with-zuvo.sh.in" "nautilus/Send with Zuvo" "${DATADIR}/zuvo/nautilus" ${runnable})

file(REMOVE_RECURSE "${out}")

if("$ENV{DESTDIR}" STREQUAL "")
  find_program(ZUVO_UPDATE_DESKTOP_DATABASE update-desktop-database)
  if(ZUVO_UPDATE_DESKTOP_DATABASE)
    execute_process(COMMAND "${ZUVO_UPDATE_DESKTOP_DATABASE}" -q "${DATADIR}/applications")
  endif()
endif()
