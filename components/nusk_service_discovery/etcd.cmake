# Election and discovery over etcd: lease, election client, leadership
# handle, discovery client.
nusk_library(nusk_service_discovery
  SOURCES time_source.cpp election/etcd_lease.cpp election/etcd_client.cpp election/etcd_leadership.cpp
    discovery/etcd_client.cpp
  DEPS nusk_leadership nusk_etcd nusk_runtime nusk_log nusk_proto)
nusk_test(nusk_service_discovery_test
  SOURCES time_source_test.cpp election/etcd_lease_test.cpp election/election_test.cpp
    discovery/etcd_client_test.cpp
  DEPS nusk_service_discovery LABELS integration)
