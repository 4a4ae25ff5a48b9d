// Host resources handed out on lease, cluster rolls and credentials kept in
// OpenBao (part of the "applications" resource set).
#pragma once

#include <cstdint>
#include <string>

#include "api/v1alpha1/common_types.h"
#include "api/v1alpha1/object.h"

namespace orvane::api::v1alpha1 {

// Who holds a lease, once it is granted.
struct LeaseStatus {
  std::string Phase;
  std::string HolderRef;

  // The lease columns in the resource table reach these members by path, as ".status.holderRef",
  // so a renamed member needs its path changed there too.
  ORVANE_RECORD(LeaseStatus, Opt("phase", &Self::Phase), Opt("holderRef", &Self::HolderRef))
};

struct PortLeaseSpec {
  std::string Purpose;
  // Zero stands for no port: it counts as empty and is left out of the JSON.
  std::int64_t Port = 0;

  ORVANE_RECORD(PortLeaseSpec, Opt("purpose", &Self::Purpose), Opt("port", &Self::Port))
};

using PortLeaseStatus = LeaseStatus;
// The extern declarations this makes need a matching ORVANE_INSTANTIATE_KIND in the source file,
// or callers of Marshal and Unmarshal fail to link.
ORVANE_KIND(PortLease, PortLeaseSpec, PortLeaseStatus);

struct SubnetLeaseSpec {
  std::string Purpose;
  std::string Prefix;

  ORVANE_RECORD(SubnetLeaseSpec, Opt("purpose", &Self::Purpose), Opt("prefix", &Self::Prefix))
};

using SubnetLeaseStatus = LeaseStatus;
// Shares its status type with PortLease, so a field added to LeaseStatus shows up in both kinds.
ORVANE_KIND(SubnetLease, SubnetLeaseSpec, SubnetLeaseStatus);

struct ClusterRollSpec {
  std::string Cluster;

  ORVANE_RECORD(ClusterRollSpec, Opt("cluster", &Self::Cluster))
};

struct ClusterRollStatus {
  std::string Phase;
  std::string StartedAt;

  ORVANE_RECORD(ClusterRollStatus, Opt("phase", &Self::Phase), Opt("startedAt", &Self::StartedAt))
};

ORVANE_KIND(ClusterRoll, ClusterRollSpec, ClusterRollStatus);

struct VaultCredentialSpec {
  std::string Server;
  std::string Path;

  ORVANE_RECORD(VaultCredentialSpec, Opt("server", &Self::Server), Opt("path", &Self::Path))
};

struct VaultCredentialStatus {
  // False is left out of the JSON, so a reader can't tell it from a status that was never filled
  // in.
  bool RotationDue = false;

  ORVANE_RECORD(VaultCredentialStatus, Opt("rotationDue", &Self::RotationDue))
};

ORVANE_KIND(VaultCredential, VaultCredentialSpec, VaultCredentialStatus);

struct VaultCertificateSpec {
  std::string CommonName;

  ORVANE_RECORD(VaultCertificateSpec, Opt("commonName", &Self::CommonName))
};

struct VaultCertificateStatus {
  std::string SerialNumber;
  std::string ExpiresAt;
  bool RotationDue = false;

  ORVANE_RECORD(VaultCertificateStatus, Opt("serialNumber", &Self::SerialNumber),
                Opt("expiresAt", &Self::ExpiresAt), Opt("rotationDue", &Self::RotationDue))
};

ORVANE_KIND(VaultCertificate, VaultCertificateSpec, VaultCertificateStatus);

}  // namespace orvane::api::v1alpha1
