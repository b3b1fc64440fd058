# Every third-party library the project uses, found once.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CURL REQUIRED)
find_package(pugixml REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
if(QUORVEL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(QUORVEL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

pkg_check_modules(ONIG REQUIRED IMPORTED_TARGET oniguruma)
pkg_check_modules(POPPLER REQUIRED IMPORTED_TARGET poppler-cpp poppler)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(GUMBO REQUIRED IMPORTED_TARGET gumbo)
pkg_check_modules(CMARK REQUIRED IMPORTED_TARGET libcmark)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
if(QUORVEL_BUILD_TESTS)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  pkg_check_modules(XLSXWRITER REQUIRED IMPORTED_TARGET xlsxwriter)
endif()

# toml++ is used header-only (see quorvel-core): no library target is linked.
find_path(TOMLPLUSPLUS_INCLUDE_DIR toml++/toml.h REQUIRED)

# ONNX Runtime is unpacked by scripts/install.sh into third_party/onnxruntime.
set(ORT_ROOT "${PROJECT_SOURCE_DIR}/third_party/onnxruntime" CACHE PATH "ONNX Runtime root")
find_path(ORT_INCLUDE_DIR onnxruntime_c_api.h PATHS ${ORT_ROOT}/include NO_DEFAULT_PATH REQUIRED)
find_library(ORT_LIBRARY NAMES onnxruntime libonnxruntime.so.1 PATHS ${ORT_ROOT}/lib NO_DEFAULT_PATH REQUIRED)
add_library(onnxruntime::onnxruntime SHARED IMPORTED)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION ${ORT_LIBRARY}
  IMPORTED_NO_SONAME FALSE
  INTERFACE_INCLUDE_DIRECTORIES ${ORT_INCLUDE_DIR})
set(CMAKE_BUILD_RPATH "${ORT_ROOT}/lib")
set(CMAKE_INSTALL_RPATH "$ORIGIN;${ORT_ROOT}/lib")

find_program(PYTHON3_DEBIAN /usr/bin/python3 REQUIRED)
