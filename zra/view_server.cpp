// The gallery's server: the HTTP library's callbacks, its connections and their
// deadlines, the streamed downloads, and the server's life from Bind to Stop.
#include <sys/types.h>

#include "view_state.h"
// After the system's socket headers, which it expects.
#include <microhttpd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "output.h"
#include "zra/error.h"

namespace zra::cli {

using view::Headers;

namespace {

// A download inflated while it is sent: a thread of its own runs the reader, which
// pushes the content, and hands on the asked part through a small buffer from which
// the connection's thread pulls. Made on the first pull, so a HEAD costs nothing.
class ContentStream {
 public:
  ContentStream(const GalleryAnswer::Stream& part, const std::atomic<bool>& stopping)
      : reader_(part.reader), part_(part), stopping_(stopping) {}
  ~ContentStream() {
    {
      const std::lock_guard lock(mutex_);
      cancelled_.store(true);
    }
    changed_.notify_all();
    if (producer_.joinable()) producer_.join();
  }
  ContentStream(const ContentStream&) = delete;
  ContentStream& operator=(const ContentStream&) = delete;

  // Up to `capacity` bytes into `out`: how many, 0 at the end, -1 on a failure (the
  // entry is damaged, or the server stops).
  std::ptrdiff_t Pull(char* out, std::size_t capacity) {
    std::unique_lock lock(mutex_);
    if (!producer_.joinable()) producer_ = std::thread([this] { Produce(); });
    // Polled, so that a stop is seen whatever the producer is doing.
    while (head_ == buffer_.size() && !finished_ && !failed_ && !stopping_.load())
      changed_.wait_for(lock, std::chrono::milliseconds(100));
    if (head_ < buffer_.size()) {
      const std::size_t n = std::min(capacity, buffer_.size() - head_);
      std::memcpy(out, buffer_.data() + head_, n);
      head_ += n;
      changed_.notify_all();
      return static_cast<std::ptrdiff_t>(n);
    }
    return finished_ && !failed_ ? 0 : -1;
  }

 private:
  static constexpr std::size_t kBuffered = std::size_t{1} << 20;
  struct Cancelled {};

  // Hands on `length` bytes, waiting for room. Throws Cancelled.
  void Push(const char* data, std::size_t length) {
    while (length > 0) {
      std::unique_lock lock(mutex_);
      while (buffer_.size() - head_ >= kBuffered && !cancelled_.load() && !stopping_.load())
        changed_.wait_for(lock, std::chrono::milliseconds(100));
      if (cancelled_.load() || stopping_.load()) throw Cancelled{};
      buffer_.erase(0, head_);
      head_ = 0;
      const std::size_t n = std::min(length, kBuffered - buffer_.size());
      buffer_.append(data, n);
      data += n;
      length -= n;
      changed_.notify_all();
    }
  }

  // The part's last byte goes out only once the whole entry has been read and checked,
  // so that a damaged entry never gives a complete answer, whatever part was asked.
  void Produce() {
    std::uint64_t skip = part_.offset;
    std::uint64_t left = part_.length;  // of the part, still to come
    char last = 0;
    bool ok = false;
    try {
      reader_->ReadContent(part_.entry, [&](const std::uint8_t* data, std::size_t length) {
        if (cancelled_.load() || stopping_.load()) throw Cancelled{};
        if (left == 0) return;
        if (skip >= length) {
          skip -= length;
          return;
        }
        const char* from = reinterpret_cast<const char*>(data) + skip;
        auto take = static_cast<std::size_t>(std::min<std::uint64_t>(length - skip, left));
        skip = 0;
        left -= take;
        if (left == 0) last = from[--take];
        Push(from, take);
      });
      if (left == 0 && part_.length > 0) {
        Push(&last, 1);
        ok = true;
      }
    } catch (...) {
      // Damaged, cancelled, out of memory: the connection is cut either way.
    }
    {
      const std::lock_guard lock(mutex_);
      finished_ = true;
      failed_ = !ok;
    }
    changed_.notify_all();
  }

  const std::shared_ptr<const Reader> reader_;
  const GalleryAnswer::Stream part_;
  const std::atomic<bool>& stopping_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string buffer_;  // from head_ on: produced, not yet pulled
  std::size_t head_ = 0;
  bool finished_ = false;
  bool failed_ = false;
  std::atomic<bool> cancelled_{false};
  std::thread producer_;
};

}  // namespace

void GalleryServer::State::Opened(const void* connection, view_platform::Socket fd) {
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard lock(connectionMutex);
  connections[connection] = Connection{view_platform::Duplicate(fd), false, false, now};
  Connection& added = connections[connection];
  if (added.fd == view_platform::kNoSocket) {
    // No descriptor to spare: this one is not served.
    view_platform::ShutBoth(fd);
    added.shut = true;
    return;
  }
  // Past the limit, the one that has waited longest for a request makes room: a
  // connection at work is never cut for it, and an idle one costs its client only a
  // reconnection.
  std::size_t open = 0;
  Connection* idlest = nullptr;
  for (auto& [key, c] : connections) {
    if (c.shut) continue;
    ++open;
    if (key != connection && !c.busy && (idlest == nullptr || c.since < idlest->since)) {
      idlest = &c;
    }
  }
  if (open > options.keptConnections && idlest != nullptr) {
    view_platform::ShutBoth(idlest->fd);
    idlest->shut = true;
  }
}

void GalleryServer::State::Closed(const void* connection) {
  const std::lock_guard lock(connectionMutex);
  const auto found = connections.find(connection);
  if (found == connections.end()) return;
  if (found->second.fd != view_platform::kNoSocket) view_platform::Close(found->second.fd);
  connections.erase(found);
}

void GalleryServer::State::Busy(const void* connection, bool busy) {
  const std::lock_guard lock(connectionMutex);
  const auto found = connections.find(connection);
  if (found == connections.end()) return;
  found->second.busy = busy;
  if (!busy) found->second.since = std::chrono::steady_clock::now();
}

void GalleryServer::State::CutSlowRequests() {
  const auto late = std::chrono::steady_clock::now() - options.requestDeadline;
  const std::lock_guard lock(connectionMutex);
  for (auto& [key, c] : connections) {
    if (!c.busy && !c.shut && c.since < late) {
      view_platform::ShutBoth(c.fd);
      c.shut = true;
    }
  }
}

GalleryServer::GalleryServer(std::shared_ptr<const Reader> reader, std::string title,
                             GalleryOptions options)
    : state_(std::make_unique<State>(std::move(title), std::move(options))) {
  State& s = *state_;
  if (s.options.maxUploadBytes == 0) s.options.maxUploadBytes = image::Limits{}.maxFileBytes;
  s.Show(std::move(reader));
  // Tags need only differ from one run to the next; the token must not be guessed.
  s.tag = view_platform::RandomHex(8);
  if (!s.options.editPath.empty()) s.token = view_platform::RandomHex(32);

  const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < processors; ++i)
    s.workers.emplace_back([&s] { s.WorkAhead(); });
}

GalleryServer::~GalleryServer() {
  state_->StopWorkers();
  if (state_->listenFd != view_platform::kNoSocket) view_platform::Close(state_->listenFd);
}

GalleryAnswer GalleryServer::Answer(const GalleryRequest& request) {
  GalleryRequest copy = request;
  return state_->Respond(copy);
}

const std::string& GalleryServer::Token() const {
  return state_->token;
}

int GalleryServer::Bind(int port) {
  State& s = *state_;
  try {
    int bound = 0;
    s.listenFd = view_platform::ListenOnLoopback(port, bound);
    s.port = bound;
  } catch (const std::runtime_error& e) {
    // Status 1, as for any run that could not do what it was asked: 3 would blame the
    // archive.
    throw Failure(Exit::Failed,
                  "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + e.what());
  }
  return s.port;
}

namespace {

// The HTTP library's side: it parses requests and sends answers, one thread per
// connection; the answers come from State::Respond. Every callback is noexcept in
// effect: nothing may unwind into C.
struct RequestContext {
  enum class Phase { Headers, Body, Answered };
  Phase phase = Phase::Headers;
  GalleryRequest asked;
  bool holdsUpload = false;  // this request has the server's one write
  bool overflow = false;     // its body went past the limit and was let go
};

void* OnTarget(void*, const char* uri, MHD_Connection*) {
  try {
    auto* request = new RequestContext;
    request->asked.target = uri;
    return request;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

MHD_Result CollectHeader(void* headers, MHD_ValueKind, const char* key, const char* value) {
  try {
    static_cast<Headers*>(headers)->emplace_back(key, value != nullptr ? value : "");
    return MHD_YES;
  } catch (const std::bad_alloc&) {
    return MHD_NO;
  }
}

void FreeBody(void* body) {
  delete static_cast<std::string*>(body);
}

ssize_t PullStream(void* stream, std::uint64_t, char* out, std::size_t capacity) {
  try {
    const std::ptrdiff_t n = static_cast<ContentStream*>(stream)->Pull(out, capacity);
    if (n > 0) return n;
    return n == 0 ? MHD_CONTENT_READER_END_OF_STREAM : MHD_CONTENT_READER_END_WITH_ERROR;
  } catch (const std::exception&) {
    return MHD_CONTENT_READER_END_WITH_ERROR;  // no thread to be had for the stream
  }
}

void FreeStream(void* stream) {
  delete static_cast<ContentStream*>(stream);
}

}  // namespace

struct GalleryServer::Glue {
  static MHD_Result OnRequest(void* cls, MHD_Connection* connection, const char*,
                              const char* method, const char*, const char* upload,
                              std::size_t* uploadSize, void** context) {
    State& s = *static_cast<State*>(cls);
    auto* request = static_cast<RequestContext*>(*context);
    if (request == nullptr) return MHD_NO;
    GalleryAnswer answer;
    try {
      switch (request->phase) {
        case RequestContext::Phase::Answered:
          *uploadSize = 0;  // a body no route reads
          return MHD_YES;
        case RequestContext::Phase::Headers:
          s.Busy(connection, true);
          request->asked.method = method;
          MHD_get_connection_values(connection, MHD_HEADER_KIND, &CollectHeader,
                                    &request->asked.headers);
          if (request->asked.method == "POST" && !s.Refusal(request->asked)) {
            // A write that may go on: its body is read first, one write at a time, so
            // that what bodies hold at once is one picture.
            if (s.uploading.exchange(true)) {
              answer = s.Refused({409,
                                  "another picture is being written; try again when it is "
                                  "done"});
              break;
            }
            request->holdsUpload = true;
            request->phase = RequestContext::Phase::Body;
            return MHD_YES;
          }
          answer = s.Respond(request->asked);
          break;
        case RequestContext::Phase::Body:
          if (*uploadSize > 0) {
            TakeBody(s, *request, upload, *uploadSize);
            return MHD_YES;
          }
          answer = request->overflow ? s.Refused(s.TooLong()) : s.Respond(request->asked);
          std::vector<std::uint8_t>().swap(request->asked.body);
          break;
      }
    } catch (const std::exception&) {
      return MHD_NO;  // out of memory: the connection is closed
    }
    request->phase = RequestContext::Phase::Answered;
    return Queue(s, connection, std::move(answer));
  }

  // Appends what came of the body, or lets it go once it is past the limit.
  static void TakeBody(const State& s, RequestContext& request, const char* data,
                       std::size_t& uploadSize) {
    std::vector<std::uint8_t>& body = request.asked.body;
    if (!request.overflow && uploadSize > s.options.maxUploadBytes - body.size()) {
      request.overflow = true;
      std::vector<std::uint8_t>().swap(body);
    }
    if (!request.overflow) body.insert(body.end(), data, data + uploadSize);
    uploadSize = 0;
  }

  static MHD_Result Queue(State& s, MHD_Connection* connection, GalleryAnswer answer) {
    MHD_Response* response = nullptr;
    try {
      if (answer.stream) {
        auto stream = std::make_unique<ContentStream>(*answer.stream, s.stopping);
        response = MHD_create_response_from_callback(
            answer.stream->sized ? answer.stream->length : MHD_SIZE_UNKNOWN, std::size_t{64} << 10,
            &PullStream, stream.get(), &FreeStream);
        if (response != nullptr) (void)stream.release();  // the response's now
      } else {
        auto body = std::make_unique<std::string>(std::move(answer.body));
        response = MHD_create_response_from_buffer_with_free_callback_cls(
            body->size(), body->data(), &FreeBody, body.get());
        if (response != nullptr) (void)body.release();  // the response's now
      }
    } catch (const std::exception&) {
      // Out of memory, or a thread not to be had: the connection is closed.
    }
    if (response == nullptr) return MHD_NO;
    for (const auto& [name, value] : answer.headers)
      MHD_add_response_header(response, name.c_str(), value.c_str());
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** context,
                          MHD_RequestTerminationCode) {
    auto* request = static_cast<RequestContext*>(*context);
    State& s = *static_cast<State*>(cls);
    if (request != nullptr && request->holdsUpload) s.uploading.store(false);
    delete request;
    *context = nullptr;
    s.Busy(connection, false);
  }

  static void OnConnection(void* cls, MHD_Connection* connection, void**,
                           MHD_ConnectionNotificationCode code) {
    State& s = *static_cast<State*>(cls);
    try {
      if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info != nullptr) s.Opened(connection, info->connect_fd);
      } else {
        s.Closed(connection);
      }
    } catch (const std::exception&) {
      // Not kept in the books: the connection lives on without the deadline.
    }
  }
};

void GalleryServer::Serve() {
  State& s = *state_;
  {
    const std::lock_guard lock(s.stopMutex);
    if (s.stopRequested) return;
  }
  // Past these the library refuses a connection at once. Each connection is two
  // descriptors here, its own and the one kept for cutting it.
  const unsigned limit = std::max(16u, s.options.keptConnections * 4);
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL_INTERNAL_THREAD | MHD_USE_ITC, 0, nullptr,
      nullptr, &Glue::OnRequest, &s, MHD_OPTION_LISTEN_SOCKET, s.listenFd,
      MHD_OPTION_CONNECTION_LIMIT, limit,
      // A client that stops reading an answer, or sending a body, for this long.
      MHD_OPTION_CONNECTION_TIMEOUT, 60u,
      // The headers of one request: more is answered 431.
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, std::size_t{64} << 10, MHD_OPTION_URI_LOG_CALLBACK,
      &OnTarget, nullptr, MHD_OPTION_NOTIFY_COMPLETED, &Glue::OnCompleted, &s,
      MHD_OPTION_NOTIFY_CONNECTION, &Glue::OnConnection, &s, MHD_OPTION_END);
  if (daemon == nullptr) throw Failure(Exit::Failed, "cannot start the gallery's server");
  s.listenFd = view_platform::kNoSocket;  // the library's now: it closes it
  {
    std::unique_lock lock(s.stopMutex);
    while (!s.stopRequested) {
      s.stopAsked.wait_for(lock, std::chrono::milliseconds(100));
      lock.unlock();
      s.CutSlowRequests();
      lock.lock();
    }
  }
  // Streams stop feeding their connections, every socket is shut, and the library waits
  // for each connection's thread.
  s.stopping.store(true);
  {
    const std::lock_guard lock(s.connectionMutex);
    for (auto& [key, c] : s.connections) {
      if (c.fd != view_platform::kNoSocket) view_platform::ShutBoth(c.fd);
    }
  }
  MHD_stop_daemon(daemon);
  // Those the library let go without a word.
  const std::lock_guard lock(s.connectionMutex);
  for (auto& [key, c] : s.connections) {
    if (c.fd != view_platform::kNoSocket) view_platform::Close(c.fd);
  }
  s.connections.clear();
}

GalleryServer::CacheUse GalleryServer::ThumbCacheUse() const {
  const auto [thumbs, bytes] = state_->thumbs.Use();
  return {thumbs, bytes};
}

void GalleryServer::Stop() {
  {
    const std::lock_guard lock(state_->stopMutex);
    state_->stopRequested = true;
  }
  state_->stopAsked.notify_all();
}

}  // namespace zra::cli
