#pragma once
// Local stand-ins for the two services the upload pipeline talks to, both on
// 127.0.0.1 over TLS with certificates made at test time:
//  - ObjectStore: takes streamed PUTs to presigned URLs, checks signature,
//    expiry, content type and length, keeps the objects and the parts of
//    multipart uploads, and plays scripted faults (a status, no ETag, a
//    dropped connection, a stalled or held read).
//  - CloudApi: the cloud API's paths under a base path, with the bearer
//    token check, scripted answers, held (unanswered) requests and presigned
//    URLs that point at an ObjectStore; it joins multipart uploads in the
//    store.
//  - SilentPeer: a port that takes connections and never says a word.
// Clients trust the test CA through SSL_CERT_FILE (see TestPki).
//
// Threads: each server runs its own threads; every public member may be
// called from the test's thread while they run. One mutex per server guards
// its records.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class SSLServer;
}

namespace corvanta_test {

class TempDir;

// A CA, a server certificate for 127.0.0.1 signed by it, and a second CA
// with its own server certificate that clients of the first do not trust.
struct TestPki {
    std::filesystem::path caPem, serverPem, serverKey;
    std::filesystem::path otherCaPem, otherServerPem, otherServerKey;
};
// Made with the openssl command line in `dir`; false (with the reason) when
// openssl failed.
bool makeTestPki(const TempDir& dir, TestPki& pki, std::string& error);

// A fault the object store plays on one PUT. `part` 0 matches any request,
// otherwise only the PUT of that part number (a single PUT has part 0).
struct StoreFault {
    enum class Kind {
        Status,     // read the whole body, answer `status` with a small body
        NoEtag,     // read the whole body, answer 200 without an ETag
        Drop,       // read `afterBytes` of the body, then close the connection
        Stall,      // read `afterBytes`, then neither read nor answer until the client gives up
        Hold,       // read `afterBytes`, then wait for release() before going on normally
    };
    Kind kind = Kind::Status;
    int status = 500;
    uint64_t afterBytes = 0;
    int part = 0;
};

class ObjectStore {
public:
    // What the store keeps of each body: the bytes, or only their count (for
    // large transfers whose content the test knows).
    enum class Retention { Bytes, CountOnly };

    struct Put {
        std::string path;  // without the query
        std::string key;
        std::string uploadId;  // empty for a single PUT
        int part = 0;
        std::string contentType;
        uint64_t contentLength = 0;
        uint64_t received = 0;
        int status = 0;  // 0: no answer was sent
        std::string rejection;  // why it was refused (signature, expiry, ...)
    };
    struct Object {
        std::string contentType;
        uint64_t size = 0;
        std::string body;             // Retention::Bytes only
        std::vector<int> partNumbers;  // of the multipart upload it was joined from
        std::string etag;
    };

    ObjectStore(const std::filesystem::path& certPem, const std::filesystem::path& keyPem,
                Retention retention = Retention::Bytes);
    ~ObjectStore();
    ObjectStore(const ObjectStore&) = delete;
    ObjectStore& operator=(const ObjectStore&) = delete;

    bool ok() const { return listenFd_ >= 0; }
    int port() const { return port_; }

    // URLs the cloud API hands out. `expiresIn` may be negative (already
    // expired).
    std::string presignPut(const std::string& key, const std::string& contentType, int expiresIn = 900);
    std::string presignPart(const std::string& key, const std::string& uploadId, int part, int expiresIn = 900);

    // Multipart bookkeeping, driven by CloudApi.
    std::string createUpload(const std::string& key, const std::string& contentType);
    // Joins the listed parts (ascending, each once, ETags as stored) into the
    // object; false with the reason otherwise.
    bool complete(const std::string& uploadId, const std::vector<std::pair<int, std::string>>& parts,
                  std::string& etag, std::string& error);
    bool abort(const std::string& uploadId);

    void script(StoreFault fault);
    void release();  // lets held requests go on
    // Blocks until some request is held (true) or the limit passes.
    bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(20));

    std::vector<Put> puts() const;
    std::optional<Object> object(const std::string& key) const;
    std::vector<std::string> objectKeys() const;
    std::set<std::string> openUploads() const;
    std::set<std::string> abortedUploads() const;
    uint64_t bodyBytesReceived() const { return bodyBytes_.load(); }
    // TLS connections accepted (a kept-alive connection counts once).
    int connections() const { return connections_.load(); }

private:
    struct Upload {
        std::string key;
        std::string contentType;
        std::map<int, std::pair<std::string, std::string>> parts;  // number -> (etag, body)
        std::map<int, uint64_t> partSizes;
    };

    void acceptLoop();
    void serveConnection(int fd);
    std::string sign(const std::string& text) const;
    std::optional<StoreFault> takeFault(int part);

    Retention retention_;
    void* ctx_ = nullptr;  // SSL_CTX
    int listenFd_ = -1;
    int port_ = 0;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::thread acceptThread_;
    std::vector<std::thread> connectionThreads_;
    std::set<int> openFds_;
    std::atomic<uint64_t> bodyBytes_{0};
    std::atomic<int> connections_{0};
    std::string secret_ = "test-signing-secret";

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<StoreFault> faults_;
    bool released_ = false;
    int held_ = 0;
    std::vector<Put> puts_;
    std::map<std::string, Object> objects_;
    std::map<std::string, Upload> uploads_;
    std::set<std::string> aborted_;
    uint64_t nextUploadId_ = 1;
};

class CloudApi {
public:
    struct Request {
        std::string path;  // with the base path
        std::string authorization;
        std::string accept;
        std::string contentType;
        nlohmann::json body;  // null when the body was not JSON
    };
    struct Reply {
        int status = 200;
        std::string body;
    };

    // `store` may be null until setStore(); the base path is "/v1".
    CloudApi(const std::filesystem::path& certPem, const std::filesystem::path& keyPem, ObjectStore* store);
    ~CloudApi();
    CloudApi(const CloudApi&) = delete;
    CloudApi& operator=(const CloudApi&) = delete;

    int port() const { return port_; }
    std::string endpoint() const;  // "https://127.0.0.1:<port>/v1"

    void setStore(ObjectStore* store);
    // Requests must carry "Bearer <token>"; others get 401 AUTH_FAILED.
    void setExpectedToken(const std::string& token);
    // The user id of presigned-URL answers.
    void setUserId(const std::string& userId);
    // The next request to `operation` ("/auth/presigned-url", ...) gets this
    // answer instead of the normal one.
    void script(const std::string& operation, Reply reply);
    // The next request to `operation` gets no answer until release() (or the
    // API's end); then it is answered as it would have been.
    void hold(const std::string& operation);
    // Lets every held request go on, and waits until they have.
    void release();
    // Blocks until some request is held (true) or the limit passes.
    bool waitHeld(std::chrono::milliseconds limit = std::chrono::seconds(20));

    std::vector<Request> requests() const;
    std::vector<Request> requestsTo(const std::string& operation) const;

private:
    std::unique_ptr<httplib::SSLServer> server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    ObjectStore* store_ = nullptr;
    std::string token_ = "test-token";
    std::string userId_;
    std::map<std::string, std::deque<Reply>> scripted_;
    std::vector<Request> requests_;
    std::condition_variable cv_;
    std::map<std::string, int> holds_;
    int held_ = 0;
    uint64_t releases_ = 0;  // a held request waits for the next release
    bool stopping_ = false;
};

// A TCP port on 127.0.0.1 that queues connections and never accepts them:
// a client connects, sends its TLS greeting and waits for an answer that
// never comes.
class SilentPeer {
public:
    SilentPeer();
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    bool ok() const { return fd_ >= 0; }
    int port() const { return port_; }
    // Blocks until a connection waits in the queue (true) or the limit passes.
    bool waitConnected(std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    int fd_ = -1;
    int port_ = 0;
};

}  // namespace corvanta_test
