# Signs Windows files (programs, installers, MSI) with osslsigncode:
# Authenticode, SHA-256, and an RFC 3161 time stamp when a server is given.
# The password goes to osslsigncode through a file (-readpass), never on a
# command line: PASSWORD_FILE, or else the VELNOR_SIGN_PASSWORD environment
# variable, written to a file of this user's only for the time it takes.
# Included (velnor_sign(FILE)), or run on one file:
# cmake -DOSSLSIGNCODE=... -DPKCS12=... [-DPASSWORD_FILE=...]
#       [-DTIMESTAMP_URL=...] -DFILE=... -P sign.cmake
function(velnor_sign file)
  set(password "${PASSWORD_FILE}")
  if(NOT password)
    if(NOT DEFINED ENV{VELNOR_SIGN_PASSWORD})
      message(FATAL_ERROR "signing: no password file and no VELNOR_SIGN_PASSWORD")
    endif()
    string(RANDOM LENGTH 16 suffix)
    set(private "${file}.password-${suffix}")
    file(MAKE_DIRECTORY "${private}")
    file(CHMOD "${private}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
    set(password "${private}/password")
    file(WRITE "${password}" "$ENV{VELNOR_SIGN_PASSWORD}")
  endif()
  set(stamp)
  if(TIMESTAMP_URL)
    set(stamp -ts "${TIMESTAMP_URL}")
  endif()
  file(REMOVE "${file}.signed")
  execute_process(
    COMMAND "${OSSLSIGNCODE}" sign -pkcs12 "${PKCS12}" -readpass "${password}" -h sha256
            -n Velnor ${stamp} -in "${file}" -out "${file}.signed"
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(private)
    file(REMOVE_RECURSE "${private}")
  endif()
  if(NOT result EQUAL 0)
    file(REMOVE "${file}.signed")
    message(FATAL_ERROR "signing ${file} failed: ${output}")
  endif()
  file(RENAME "${file}.signed" "${file}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE AND FILE)
  velnor_sign("${FILE}")
endif()
