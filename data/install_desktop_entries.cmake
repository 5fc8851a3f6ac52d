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

configure_file("${src}/zuvo.desktop.in" "${out}/applications/zuvo.desktop" @ONLY)
# "Open With" in every file manager that lists applications by file type.
configure_file("${src}/file-managers/zuvo-send.desktop.in" "${out}/applications/zuvo-send.desktop" @ONLY)
file(INSTALL DESTINATION "${DATADIR}/applications" TYPE FILE PERMISSIONS ${readable}
     FILES "${out}/applications/zuvo.desktop" "${out}/applications/zuvo-send.desktop")

configure_file("${src}/file-managers/zuvo-send.nemo_action.in" "${out}/nemo/zuvo-send.nemo_action" @ONLY)
file(INSTALL DESTINATION "${DATADIR}/nemo/actions" TYPE FILE PERMISSIONS ${readable}
     FILES "${out}/nemo/zuvo-send.nemo_action")

# Dolphin runs service menus only from files marked executable.
configure_file("${src}/file-managers/zuvo-send-dolphin.desktop.in" "${out}/kio/zuvo-send.desktop" @ONLY)
file(INSTALL DESTINATION "${DATADIR}/kio/servicemenus" TYPE FILE PERMISSIONS ${runnable}
     FILES "${out}/kio/zuvo-send.desktop")

configure_file("${src}/file-managers/zuvo-send-thunar.desktop.in" "${out}/thunar/zuvo-send.desktop" @ONLY)
file(INSTALL DESTINATION "${DATADIR}/Thunar/sendto" TYPE FILE PERMISSIONS ${readable}
     FILES "${out}/thunar/zuvo-send.desktop")

# Nautilus reads scripts from the user's own folder only (~/.local/share/nautilus/scripts), so the
# script is installed beside Zuvo's data, for each user to link there.
configure_file("${src}/file-managers/send-with-zuvo.sh.in" "${out}/nautilus/Send with Zuvo" @ONLY)
file(INSTALL DESTINATION "${DATADIR}/zuvo/nautilus" TYPE FILE PERMISSIONS ${runnable}
     FILES "${out}/nautilus/Send with Zuvo")

file(REMOVE_RECURSE "${out}")

if("$ENV{DESTDIR}" STREQUAL "")
  find_program(ZUVO_UPDATE_DESKTOP_DATABASE update-desktop-database)
  if(ZUVO_UPDATE_DESKTOP_DATABASE)
    execute_process(COMMAND "${ZUVO_UPDATE_DESKTOP_DATABASE}" -q "${DATADIR}/applications")
  endif()
endif()
