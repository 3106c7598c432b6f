# Release configuration: the real planner on the public internet.
set(LUMRA_API_ORIGIN "https://api.lumra.app" CACHE STRING "")
set(LUMRA_WEB_ORIGIN "https://app.lumra.app" CACHE STRING "")
set(LUMRA_MAKER_DOMAIN "lumra.app" CACHE STRING "")
set(LUMRA_MAKER_DEV_DOMAIN "lumra.dev" CACHE STRING "")
set(LUMRA_APPS_DOMAIN "lumra.app" CACHE STRING "")
set(LUMRA_UPDATE_ENDPOINT "https://releases.lumra.app/download/latest.json" CACHE STRING "")
set(LUMRA_UPDATE_PUBKEY_FILE "${CMAKE_CURRENT_LIST_DIR}/release.pub" CACHE FILEPATH "")
set(LUMRA_EXTRA_CERT "" CACHE FILEPATH "")
