# Local configuration: the stand-in planner on loopback under .localhost names,
# over https with a certificate made at configure time and trusted by this build alone.
set(LUMRA_DEV_PORT "8443" CACHE STRING "")
set(LUMRA_API_ORIGIN "https://api.lumra.localhost:${LUMRA_DEV_PORT}" CACHE STRING "")
set(LUMRA_WEB_ORIGIN "https://app.lumra.localhost:${LUMRA_DEV_PORT}" CACHE STRING "")
set(LUMRA_MAKER_DOMAIN "lumra.localhost" CACHE STRING "")
set(LUMRA_MAKER_DEV_DOMAIN "lumra-dev.localhost" CACHE STRING "")
set(LUMRA_APPS_DOMAIN "lumra.localhost" CACHE STRING "")
set(LUMRA_UPDATE_ENDPOINT "https://updates.lumra.localhost:${LUMRA_DEV_PORT}/download/latest.json" CACHE STRING "")
set(LUMRA_DEVCERT_DIR "${CMAKE_BINARY_DIR}/devcerts")
if(NOT EXISTS "${LUMRA_DEVCERT_DIR}/cert.pem")
  file(MAKE_DIRECTORY "${LUMRA_DEVCERT_DIR}")
  execute_process(
    COMMAND openssl req -x509 -newkey rsa:2048 -nodes -days 3650
            -keyout "${LUMRA_DEVCERT_DIR}/key.pem" -out "${LUMRA_DEVCERT_DIR}/cert.pem"
            -subj "/CN=lumra.localhost"
            -addext "subjectAltName=DNS:lumra.localhost,DNS:*.lumra.localhost,DNS:localhost,IP:127.0.0.1"
            -addext "basicConstraints=critical,CA:TRUE"
            -addext "keyUsage=critical,digitalSignature,keyCertSign"
            -addext "extendedKeyUsage=serverAuth"
    RESULT_VARIABLE _cert_rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT _cert_rc EQUAL 0)
    message(FATAL_ERROR "could not make the test certificate with openssl")
  endif()
endif()
# The update key pair of the local build: made here, its secret half stays in the build tree
# so that tests can sign packages.
# minisign prints the key id without leading zeros, so a key whose id begins with a zero
# digit gives a shorter comment line: make another until the file has its full 114 bytes.
set(_pub_size 0)
if(EXISTS "${LUMRA_DEVCERT_DIR}/update.pub")
  file(SIZE "${LUMRA_DEVCERT_DIR}/update.pub" _pub_size)
endif()
foreach(_try RANGE 1 32)
  if(_pub_size EQUAL 114)
    break()
  endif()
  execute_process(COMMAND minisign -G -W -f -p "${LUMRA_DEVCERT_DIR}/update.pub"
                          -s "${LUMRA_DEVCERT_DIR}/update.key"
                  RESULT_VARIABLE _ms_rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT _ms_rc EQUAL 0)
    message(FATAL_ERROR "could not make the update key pair with minisign")
  endif()
  # The comment line names the key id after a colon, as in the release key file.
  execute_process(COMMAND sed -i "1s/minisign public key /minisign public key: /"
                          "${LUMRA_DEVCERT_DIR}/update.pub")
  file(SIZE "${LUMRA_DEVCERT_DIR}/update.pub" _pub_size)
endforeach()
if(NOT _pub_size EQUAL 114)
  message(FATAL_ERROR "could not make an update key pair with a 114-byte public key file")
endif()
set(LUMRA_UPDATE_PUBKEY_FILE "${LUMRA_DEVCERT_DIR}/update.pub" CACHE FILEPATH "")
set(LUMRA_EXTRA_CERT "${LUMRA_DEVCERT_DIR}/cert.pem" CACHE FILEPATH "")
