// The S3 peer of a test that works on an S3 destination: s3rver in the test's folder with one
// bucket, or the RADOS gateway that scripts/ceph-s3 names, with s3cmd planting and reading keys
// and the description of the destination on it.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "storage/storageinfo.h"
#include "support/s3_servers.h"
#include "support/text_tools.h"

namespace custrel_test {

class S3Peer {
 public:
  // Empty reason(): ready; otherwise why no peer stands (a test skips on it). The further
  // buckets are made as well.
  S3Peer(const TextTempFolder &dir, const std::string &bucket,
         const std::vector<std::string> &more = {})
      : m_Dir(dir), m_Bucket(bucket) {
    const char *port = std::getenv("CUSTREL_S3_PEER_PORT");
    if (port != nullptr && *port != 0) {
      m_Port = static_cast<unsigned>(std::atoi(port));
      m_Access = std::getenv("CUSTREL_S3_PEER_ACCESS_KEY");
      m_Secret = std::getenv("CUSTREL_S3_PEER_SECRET_KEY");
      m_S3cfg = std::getenv("CUSTREL_S3_PEER_S3CFG");
      m_Bucket = std::getenv("CUSTREL_S3_PEER_BUCKET");
      for (const std::string &b : more) {
        int rc = -1;
        const std::string out = S3cmd("mb " + Quoted("s3://" + b), &rc);
        if (rc != 0) m_Reason = "cannot make the bucket " + b + ": " + out;
      }
      return;
    }
    if (S3rverProgram().empty()) {
      m_Reason = "s3rver is not installed (scripts/test installs it)";
      return;
    }
    if (!S3cmdInstalled()) {
      m_Reason = "s3cmd is not installed (scripts/test installs it)";
      return;
    }
    m_Server = std::make_unique<S3rver>(dir, "s3", m_Bucket, more);
    if (!m_Server->ready()) {
      m_Reason = "s3rver did not start: " + m_Server->Log();
      return;
    }
    m_Port = m_Server->port();
    m_S3cfg = m_Server->Config();
  }

  const std::string &reason() const { return m_Reason; }
  const std::string &bucket() const { return m_Bucket; }
  unsigned port() const { return m_Port; }
  const std::string &access() const { return m_Access; }
  const std::string &secret() const { return m_Secret; }

  std::string S3cmd(const std::string &arguments, int *rc = nullptr) const {
    return RunShellLine("HOME=" + Quoted(m_Dir.path()) + " s3cmd -c " + Quoted(m_S3cfg) +
                            " --signature-v2 --no-progress " + arguments + " 2>&1",
                        rc);
  }
  // A network destination on the bucket ("<bucket>[/<folder>]" and what may follow).
  CBackupStorageInfo Info(const std::string &rest) const {
    CBackupStorageInfo info;
    info.StorageType = CBackupStorageInfo::STORAGE_FTP;
    info.FTPLogon.Host = WideText("aws://127.0.0.1/" + rest);
    info.FTPLogon.Port = static_cast<int>(m_Port);
    info.FTPLogon.User = WideText(m_Access);
    info.FTPLogon.Password = WideText(m_Secret);
    return info;
  }
  // Plants the bytes under the key; the s3cmd output when that failed, else empty.
  std::string Put(const std::string &key, const std::string &bytes, std::string bucket = "") const {
    if (bucket.empty()) bucket = m_Bucket;
    WriteBytes(m_Dir.File("put.bin"), bytes);
    int rc = -1;
    const std::string out = S3cmd(
        "put " + Quoted(m_Dir.File("put.bin")) + " " + Quoted("s3://" + bucket + "/" + key), &rc);
    return rc == 0 ? std::string() : out + " (put failed)";
  }
  // The object's bytes as s3cmd gets them, or "(missing)".
  std::string Get(const std::string &key, std::string bucket = "") const {
    if (bucket.empty()) bucket = m_Bucket;
    int rc = -1;
    S3cmd(
        "get --force " + Quoted("s3://" + bucket + "/" + key) + " " + Quoted(m_Dir.File("got.bin")),
        &rc);
    return rc == 0 ? ReadBytes(m_Dir.File("got.bin")) : "(missing)";
  }

 private:
  const TextTempFolder &m_Dir;
  std::string m_Bucket;
  std::unique_ptr<S3rver> m_Server;
  unsigned m_Port = 0;
  std::string m_Access = S3rver::kKey;
  std::string m_Secret = S3rver::kKey;
  std::string m_S3cfg;
  std::string m_Reason;
};

}  // namespace custrel_test
