# registry: SQLite store shared by the processes of a state root.
pkg_check_modules(PLAT_SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(platform PRIVATE PkgConfig::PLAT_SQLITE3)
