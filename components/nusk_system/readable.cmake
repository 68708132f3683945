nusk_library(nusk_system_readable SOURCES src/readable.cpp DEPS nusk_base nusk_toml)
nusk_test(nusk_system_readable_test SOURCES src/readable_test.cpp DEPS nusk_system_readable)
