#Metadata database connections : one client pool per server, taken in turn.
nusk_library(nusk_common_connection_pool SOURCES connection_pool.cpp DEPS nusk_base nusk_log nusk_mysql
                 nusk_runtime nusk_config)
    nusk_test(nusk_common_connection_pool_test SOURCES connection_pool_test.cpp DEPS
                  nusk_common_connection_pool LABELS integration)
