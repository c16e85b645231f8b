#pragma once
// What the upload tests share: a sign-in the test can change while the
// uploader runs, the shortened waits, recordings registered in a real store,
// and the two TLS peers (cloud API and object storage) with a test CA that
// only this process trusts.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include "service/store/state_test_support.h"
#include "service/upload/corvanta_uploader.h"
#include "support/test_env.h"
#include "support/upload_peers.h"

namespace upload_test {

using corvanta::service::SignInCredentials;
using corvanta::service::SignInCredentialsSource;
using corvanta::service::UploaderTuning;

inline const std::string kToken = "test-token";
inline const std::string kUser = "user-0123456789abcdef";

// The sign-in as the token store would hand it out, changeable at any time.
class Credentials {
public:
    void set(const std::string& token, int64_t expiresAt, const std::string& user) {
        std::lock_guard<std::mutex> lock(mutex_);
        value_ = {token, expiresAt, user};
    }
    void clear() { set("", 0, ""); }
    // The next read throws, as a source that cannot be read would.
    void throwOnNextRead() { throwNext_ = true; }
    SignInCredentialsSource source() {
        return [this] {
            if (throwNext_.exchange(false)) throw std::runtime_error("sign-in could not be read");
            std::lock_guard<std::mutex> lock(mutex_);
            return value_;
        };
    }

private:
    std::mutex mutex_;
    SignInCredentials value_;
    std::atomic<bool> throwNext_{false};
};

// The production waits shortened so that a scenario takes milliseconds; the
// back-off base of 0 offers a failed file again at once.
inline UploaderTuning fastTuning() {
    UploaderTuning t;
    t.idleWait = std::chrono::milliseconds(20);
    t.gateRefusedWait = std::chrono::milliseconds(50);
    t.authRejectedWait = std::chrono::milliseconds(50);
    t.watchdogInterval = std::chrono::milliseconds(50);
    t.stallThreshold = std::chrono::milliseconds(200);
    t.backoffBaseSeconds = 0;
    t.partRetryUnit = std::chrono::milliseconds(1);
    t.putConnectTimeout = std::chrono::seconds(5);
    t.putReadTimeout = std::chrono::seconds(5);
    t.putWriteTimeout = std::chrono::seconds(5);
    t.apiTimeoutSeconds = 5;
    return t;
}

// Deterministic bytes, different for every seed.
inline std::string patternBytes(size_t size, uint32_t seed) {
    std::string out(size, '\0');
    std::mt19937 gen(seed);
    for (auto& c : out) c = static_cast<char>(gen() & 0xff);
    return out;
}

// The head of an MP4 as our writer begins one: the file-type box, then the
// movie header whose user data holds `comment` as its comment (what names a
// recording); the rest of a video may follow.
inline std::string namedHead(const std::string& comment) {
    auto box = [](const std::string& type, const std::string& body) {
        const uint32_t size = static_cast<uint32_t>(8 + body.size());
        std::string out{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                        static_cast<char>(size)};
        return out + type + body;
    };
    const std::string zero4(4, '\0');
    const std::string data = box("data", std::string("\0\0\0\1", 4) + zero4 + comment);
    const std::string handler = box("hdlr", zero4 + zero4 + "mdirappl" + std::string(9, '\0'));
    const std::string meta = box("meta", zero4 + handler + box("ilst", box("\xA9" "cmt", data)));
    return box("ftyp", "isom" + zero4 + "isommp42") + box("moov", box("udta", meta));
}

// Written an hour ago, so the stability wait does not hold it.
inline void settle(const std::filesystem::path& path) {
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
}

inline void writeSettled(const std::filesystem::path& path, const std::string& bytes) {
    corvanta_test::writeFile(path, bytes);
    settle(path);
}

// A file of `size` bytes that takes no space on disk.
inline void writeSparse(const std::filesystem::path& path, uint64_t size) {
    const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
    settle(path);
}

// A store, the two peers and one uploader over them.
class PeersTest : public state_test::StoreTest {
protected:
    static void SetUpTestSuite() {
        pkiDir = new corvanta_test::TempDir();
        pkiReady = corvanta_test::makeTestPki(*pkiDir, pki, pkiError);
    }
    static void TearDownTestSuite() {
        delete pkiDir;
        pkiDir = nullptr;
    }

    void SetUp() override {
        state_test::StoreTest::SetUp();
        ASSERT_TRUE(pkiReady) << pkiError;
        objects = std::make_unique<corvanta_test::ObjectStore>(pki.serverPem, pki.serverKey);
        ASSERT_TRUE(objects->ok());
        api = std::make_unique<corvanta_test::CloudApi>(pki.serverPem, pki.serverKey, objects.get());
        api->setExpectedToken(kToken);
        api->setUserId(kUser);
        credentials.set(kToken, 0, kUser);
    }
    void TearDown() override {
        if (uploader) uploader->shutdown();
        uploader.reset();
    }

    // Initialised on the local cloud API (or `endpoint`) and started;
    // `prepare` runs before the start (hooks, settings).
    void startUploader(UploaderTuning tuning = fastTuning(),
                       const std::function<void(corvanta::service::CorvantaUploader&)>& prepare = {},
                       const std::string& endpoint = "") {
        uploader = std::make_unique<corvanta::service::CorvantaUploader>(credentials.source(), tuning);
        std::string error;
        ASSERT_TRUE(uploader->initialize({endpoint.empty() ? api->endpoint() : endpoint}, store_, error)) << error;
        if (prepare) prepare(*uploader);
        ASSERT_TRUE(uploader->start(error)) << error;
    }

    struct Recording {
        std::string session;  // row id
        std::string uuid;
        std::string video, csv;  // file row ids ("" when not registered)
        std::filesystem::path videoPath, csvPath;
        std::string videoBytes, csvBytes;
    };

    // A finished recording registered as the recording-stop hook does: the
    // video as a required file, the input CSV as an optional one, then the
    // session's end. A size of 0 for the CSV registers none.
    // Recorded by `owner` (the user signed in, unless a test says otherwise).
    Recording registerRecording(const std::string& name, size_t videoSize, size_t csvSize = 0,
                                const std::string& slug = "test-game", const std::string& owner = kUser) {
        Recording r;
        r.uuid = "uuid-" + name;
        r.session = store_.createSession(r.uuid, owner, "Test Game", slug, "", 0, "", "", "");
        r.videoPath = dir_ / (name + ".mp4");
        r.videoBytes = patternBytes(videoSize, static_cast<uint32_t>(std::hash<std::string>{}(name)));
        writeSettled(r.videoPath, r.videoBytes);
        r.video = store_.addFile(r.session, "mp4", r.videoPath, true, "pending");
        if (csvSize > 0) {
            r.csvPath = dir_ / (name + "_input.csv");
            r.csvBytes = patternBytes(csvSize, 7);
            writeSettled(r.csvPath, r.csvBytes);
            r.csv = store_.addFile(r.session, "csv", r.csvPath, false, "pending");
        }
        EXPECT_TRUE(store_.endSession(r.session, 0));
        return r;
    }

    std::string fileStatus(const std::string& id) {
        auto f = store_.getFile(id);
        return f ? f->status : std::string("<gone>");
    }
    bool waitStatus(const std::string& id, const std::string& status,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return corvanta_test::waitFor([&] { return fileStatus(id) == status; }, limit);
    }
    std::string fileError(const std::string& id) {
        return state_test::RawDb(dbPath()).text("SELECT COALESCE(error_message, 'NULL') FROM files WHERE id = '" + id +
                                                 "'");
    }
    int retries(const std::string& id) {
        auto f = store_.getFile(id);
        return f ? f->retry_count : -1;
    }
    // The object stored under the file's key, as the row names it.
    std::optional<corvanta_test::ObjectStore::Object> storedObject(const std::string& fileId) {
        auto f = store_.getFile(fileId);
        if (!f || f->s3_key.empty()) return std::nullopt;
        return objects->object(f->s3_key);
    }

    static inline corvanta_test::TempDir* pkiDir = nullptr;
    static inline corvanta_test::TestPki pki;
    static inline bool pkiReady = false;
    static inline std::string pkiError;

    corvanta_test::ScopedEnv trustTestCa{"SSL_CERT_FILE", (pkiDir->path() / "ca.pem").c_str()};
    Credentials credentials;
    std::unique_ptr<corvanta_test::ObjectStore> objects;
    std::unique_ptr<corvanta_test::CloudApi> api;
    std::unique_ptr<corvanta::service::CorvantaUploader> uploader;
};

}  // namespace upload_test
