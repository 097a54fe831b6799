# Install-time part of data/CMakeLists.txt, run by `cmake --install` after every other rule.
# Given: KELPDM_DATA_DIR (the sources' data/), KELPDM_STAGING_DIR (where generated files are
# written before they are installed) and KELPDM_BINDIR (the programs' directory, relative to
# the prefix or absolute).
#
# 1. Writes the systemd unit and the example configurations for this prefix and installs them.
# 2. Puts the examples into /etc/kelpdm, but only where no file is there or the file there is
#    still the one an earlier install put there: a file the administrator edited is kept.
# 3. Writes share/kelpdm/install-manifest: every installed file, the /etc/kelpdm files with the
#    checksum they had when installed, and the directories that belong to kelpdm alone.
#    scripts/uninstall removes exactly these.

cmake_policy(VERSION 3.25)

set(destdir "$ENV{DESTDIR}")
if(IS_ABSOLUTE "${KELPDM_BINDIR}")
  set(bindir "${KELPDM_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${KELPDM_BINDIR}")
endif()
cmake_path(SET bindir NORMALIZE "${bindir}")
cmake_path(SET datadir NORMALIZE "${CMAKE_INSTALL_PREFIX}/share/kelpdm")
cmake_path(SET unitdir NORMALIZE "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
set(manifest "${datadir}/install-manifest")
file(MAKE_DIRECTORY "${KELPDM_STAGING_DIR}")

# The unit starts the daemon from where it is installed.
file(READ "${KELPDM_DATA_DIR}/kelpdm.service" unit)
string(REPLACE "ExecStart=/usr/bin/kelpdmd" "ExecStart=${bindir}/kelpdmd" unit "${unit}")
file(WRITE "${KELPDM_STAGING_DIR}/kelpdm.service" "${unit}")
file(INSTALL DESTINATION "${unitdir}" TYPE FILE FILES "${KELPDM_STAGING_DIR}/kelpdm.service")

# The daemon's built-in greeter path is /usr/bin/kelpdm-greeter; under another prefix the
# configuration names the installed greeter instead.
file(READ "${KELPDM_DATA_DIR}/config.toml" daemon_config)
if(NOT bindir STREQUAL "/usr/bin")
  string(REPLACE "# greeter = \"/usr/bin/kelpdm-greeter\"" "greeter = \"${bindir}/kelpdm-greeter\""
                 daemon_config "${daemon_config}")
endif()
file(WRITE "${KELPDM_STAGING_DIR}/config.toml.example" "${daemon_config}")
configure_file("${KELPDM_DATA_DIR}/greeter.toml" "${KELPDM_STAGING_DIR}/greeter.toml.example"
               COPYONLY)
# Named .example: /usr/share/kelpdm/greeter.toml itself would be read by the greeter.
file(INSTALL DESTINATION "${datadir}" TYPE FILE
     FILES "${KELPDM_STAGING_DIR}/config.toml.example" "${KELPDM_STAGING_DIR}/greeter.toml.example")

# The /etc/kelpdm files that an earlier install put there and nobody changed since.
set(ours_before "")
if(EXISTS "${destdir}${manifest}")
  file(STRINGS "${destdir}${manifest}" lines REGEX "^conffile ")
  foreach(line IN LISTS lines)
    if(line MATCHES "^conffile ([0-9a-f]+) (.+)$")
      set(path "${CMAKE_MATCH_2}")
      if(EXISTS "${destdir}${path}")
        file(SHA256 "${destdir}${path}" now)
        if(now STREQUAL CMAKE_MATCH_1)
          list(APPEND ours_before "${path}")
        endif()
      endif()
    endif()
  endforeach()
endif()

set(conffile_lines "")
foreach(name config.toml greeter.toml)
  set(path "/etc/kelpdm/${name}")
  if(NOT EXISTS "${destdir}${path}" OR path IN_LIST ours_before)
    file(INSTALL DESTINATION "/etc/kelpdm" TYPE FILE RENAME "${name}"
         FILES "${KELPDM_STAGING_DIR}/${name}.example")
    file(SHA256 "${destdir}${path}" sum)
    string(APPEND conffile_lines "conffile ${sum} ${path}\n")
  else()
    message(STATUS "Keeping: ${destdir}${path} (changed since it was installed; the new example is ${destdir}${datadir}/${name}.example)")
  endif()
endforeach()

# Every file installed so far, without DESTDIR; the /etc/kelpdm files are listed as conffiles.
string(LENGTH "${destdir}" destdir_length)
set(file_lines "")
foreach(installed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  if(destdir_length GREATER 0)
    string(SUBSTRING "${installed}" 0 ${destdir_length} head)
    if(head STREQUAL destdir)
      string(SUBSTRING "${installed}" ${destdir_length} -1 installed)
    endif()
  endif()
  cmake_path(SET installed NORMALIZE "${installed}")
  if(NOT installed MATCHES "^/etc/kelpdm/")
    string(APPEND file_lines "file ${installed}\n")
  endif()
endforeach()

# Directories only kelpdm puts anything in, deepest first; removed when they end up empty.
set(dir_lines "dir /usr/share/kelpdm/backgrounds\n")
foreach(dir "${datadir}" /usr/share/kelpdm /etc/kelpdm)
  string(FIND "${dir_lines}" "dir ${dir}\n" seen)
  if(seen EQUAL -1)
    string(APPEND dir_lines "dir ${dir}\n")
  endif()
endforeach()

file(WRITE "${destdir}${manifest}"
     "# Written by kelpdm's install: what `make uninstall` removes (paths without DESTDIR).\n"
     "${file_lines}${conffile_lines}file ${manifest}\n${dir_lines}")
message(STATUS "Installing: ${destdir}${manifest}")
