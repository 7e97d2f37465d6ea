#include <cstring>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include "server_connection.hpp"
#include "support/log.hpp"

namespace grpc_h2::detail {
namespace {

// Puts one answer message, framed, into the stream's outgoing bytes, where they count
// as unsent until the client takes them; a message too large for the 4-byte length
// ends the answer with RESOURCE_EXHAUSTED instead. Returns whether the message was taken.
bool put_message(StreamState& st, EncodedMessage& message, AnswerGate& answers) {
  const std::uint64_t size = message.message_size();
  if (size >= kFramingLimit) {
    st.final = Status(StatusCode::ResourceExhausted,
                      "Cannot return body with more than 4GB of data but got " + std::to_string(size) + " bytes");
    return false;
  }
  encode_frame_prefix(message.bytes.data(), static_cast<std::uint32_t>(size));
  st.out = std::move(message.bytes);
  answers.queued(st.out.size());
  return true;
}

asio::awaitable<Answer> run_call(std::unique_ptr<Call> call, Metadata metadata, support::CancelToken cancel) {
  co_return co_await call->run(std::move(metadata), std::move(cancel));
}

// The operation on a worker, once the client has taken enough of its connection's
// answers before it; else the call goes back to the connection untouched. Asked here,
// when a worker is free to run it, because calls that arrive together are all handed to
// the workers before any of their answers exists.
template <class GiveBack, class Deliver>
asio::awaitable<void> run_admitted(std::unique_ptr<Call> call, Metadata metadata, support::CancelToken cancel,
                                   std::shared_ptr<AnswerGate> answers, GiveBack give_back, Deliver deliver) {
  if (!answers->admit()) {
    give_back(std::move(call), std::move(metadata));
    co_return;
  }
  deliver(co_await call->run(std::move(metadata), std::move(cancel)));
}

}  // namespace

void ServerConnection::on_request_head(StreamState& st) {
  std::string_view path = st.path;
  if (const auto q = path.find('?'); q != std::string_view::npos) path = path.substr(0, q);
  if (path.empty()) path = "/";
  if (auto service = server_->find_service(path)) st.call = service->dispatch(path);
  if (!st.call) {
    const nghttp2_nv nva[] = {make_nv(":status", "200"), make_nv("grpc-status", "12"),
                              make_nv("content-type", "application/grpc")};
    submit_headers_only(st, nva, std::size(nva));
    return;
  }
  if (const std::string* enc = st.metadata.find("grpc-encoding"); enc && *enc != "identity") {
    const bool readable = std::all_of(enc->begin(), enc->end(), [](char c) {
      const auto b = static_cast<unsigned char>(c);
      return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
    if (readable) {
      Status s(StatusCode::Unimplemented, "Content is compressed with `" + *enc + "` which isn't supported");
      s.metadata.entries.emplace_back("grpc-accept-encoding", "identity");
      answer_status(st, s);
      return;
    }
  }
  if (const std::string* t = st.metadata.find("grpc-timeout")) {
    if (auto timeout = parse_grpc_timeout(*t)) {
      st.start_deadline(executor(), std::min(*timeout, kMaxDeadline), [weak = weak_self()](std::int32_t id) {
        if (auto self = weak.lock()) self->on_deadline(id);
      });
    }
  }
  st.start_reading();
}

void ServerConnection::start_call(StreamState& st) {
  st.deframer = Deframer();
  if (!answers_->open()) {
    answers_->hold(st.id);
    return;
  }
  launch(st);
}

void ServerConnection::launch(StreamState& st) {
  if (st.call->answers_at_once()) {
    // On this thread: the answer usually comes back before the read is done and
    // goes out with the same write.
    st.inline_cancel.emplace();
    asio::co_spawn(executor(), run_call(std::move(st.call), std::move(st.metadata), st.inline_cancel->token()),
                   [weak = weak_self(), id = st.id](std::exception_ptr ep, Answer answer) {
                     if (auto self = weak.lock()) self->on_answer(id, ep, std::move(answer));
                   });
    return;
  }
  auto task = std::make_shared<CallTask>(asio::make_strand(server_->io));
  st.task = task;
  // Posted, never dispatched: the operation must not start inside this callback.
  asio::post(task->strand, [weak = weak_self(), ex = executor(), server = server_, answers = answers_, id = st.id,
                            task, call = std::move(st.call), metadata = std::move(st.metadata)]() mutable {
    if (task->cancel.cancelled()) return;  // abandoned before it started
    // The answers before it are still unread: the call waits on its connection, where it
    // no longer holds up other connections' calls.
    auto give_back = [weak, ex, id, task](std::unique_ptr<Call> call, Metadata metadata) {
      asio::post(ex, [weak, id, task, call = std::move(call), metadata = std::move(metadata)]() mutable {
        if (auto self = weak.lock()) self->on_given_back(id, task, std::move(call), std::move(metadata));
      });
    };
    // The answer goes straight to the connection's thread: through the workers' queue it
    // would wait behind every call queued meanwhile.
    auto deliver = [weak, ex, id](Answer answer) {
      asio::post(ex, [weak, id, answer = std::move(answer)]() mutable {
        if (auto self = weak.lock()) self->on_answer(id, nullptr, std::move(answer));
      });
    };
    asio::co_spawn(task->strand,
                   run_admitted(std::move(call), std::move(metadata), task->cancel.token(), std::move(answers),
                                std::move(give_back), std::move(deliver)),
                   asio::bind_cancellation_slot(task->signal.slot(),
                                                asio::bind_executor(ex, [weak, id, task](std::exception_ptr ep) {
                                                  // `task` owns the signal whose slot the operation uses until here.
                                                  if (!ep) return;
                                                  if (auto self = weak.lock()) self->on_answer(id, ep, Answer{});
                                                })));
  });
}

void ServerConnection::on_given_back(std::int32_t id, const std::shared_ptr<CallTask>& task,
                                     std::unique_ptr<Call> call, Metadata metadata) {
  StreamState* st = find(id);
  if (!st || st->task != task) {
    // The stream ended, or its deadline answered it, on the way.
    answers_->given_back_ended();
  } else {
    // Started again from the stream when its turn comes, with a task of its own.
    st->task.reset();
    st->call = std::move(call);
    st->metadata = std::move(metadata);
    answers_->given_back(id);
  }
  start_held();
}

void ServerConnection::answer_bytes_taken(std::size_t n) {
  // Not from inside the session's callbacks: an operation answered at once submits its answer.
  if (answers_->taken(n)) post_once(&ServerConnection::start_held_scheduled_, &ServerConnection::start_held);
}

void ServerConnection::start_held() {
  if (socket_closed()) return;
  while (auto id = answers_->next_held()) {
    // A stream that went away, or whose deadline answered it, has nothing left to start.
    if (StreamState* st = find(*id); st && st->call && !st->answered()) launch(*st);
  }
}

void ServerConnection::on_answer(std::int32_t id, std::exception_ptr ep, Answer answer) {
  StreamState* st = find(id);
  if (socket_closed() || !st || st->answered()) return;  // the answer is dropped with its stream
  st->task.reset();
  st->inline_cancel.reset();
  st->cancel_deadline();
  if (ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      support::log::warn(kTarget, "call handler failed: {}", e.what());
    } catch (...) {
      support::log::warn(kTarget, "call handler failed");
    }
    st->answer();
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    schedule_flush();
    return;
  }
  if (auto* status = std::get_if<Status>(&answer.value)) {
    answer_status(*st, *status);
    schedule_flush();
    return;
  }
  auto& reply = std::get<Answer::Reply>(answer.value);
  if (auto* message = std::get_if<EncodedMessage>(&reply.body)) {
    if (put_message(*st, *message, *answers_)) st->final = Status();
  } else {
    st->stream = std::move(std::get<std::unique_ptr<MessageStream>>(reply.body));
  }
  std::vector<nghttp2_nv> nva;
  nva.reserve(2 + reply.metadata.entries.size());
  nva.push_back(make_nv(":status", "200"));
  nva.push_back(make_nv("content-type", "application/grpc"));
  for (const auto& [k, v] : reply.metadata.entries) nva.push_back(make_nv(k, v));
  nghttp2_data_provider provider{};
  provider.source.ptr = st;
  provider.read_callback = &ServerConnection::read_body;
  st->answer();
  if (nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider) != 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
  }
  schedule_flush();
}

void ServerConnection::submit_headers_only(StreamState& st, const nghttp2_nv* nva, std::size_t n) {
  st.answer();
  st.call.reset();
  st.cancel_deadline();
  nghttp2_submit_response(session_, st.id, nva, n, nullptr);
}

void ServerConnection::answer_status(StreamState& st, const Status& s) {
  const std::string code = std::to_string(static_cast<std::uint32_t>(s.code));
  const std::string message = percent_encode_message(s.message);
  std::vector<nghttp2_nv> nva;
  nva.reserve(4 + s.metadata.entries.size());
  nva.push_back(make_nv(":status", "200"));
  nva.push_back(make_nv("content-type", "application/grpc"));
  for (const auto& [k, v] : s.metadata.entries) nva.push_back(make_nv(k, v));
  nva.push_back(make_nv("grpc-status", code));
  if (!message.empty()) nva.push_back(make_nv("grpc-message", message));
  submit_headers_only(st, nva.data(), nva.size());
}

void ServerConnection::submit_trailers(StreamState& st, const Status& s) {
  const std::string code = std::to_string(static_cast<std::uint32_t>(s.code));
  const std::string message = percent_encode_message(s.message);
  std::vector<nghttp2_nv> nva;
  nva.reserve(2 + s.metadata.entries.size());
  for (const auto& [k, v] : s.metadata.entries) nva.push_back(make_nv(k, v));
  nva.push_back(make_nv("grpc-status", code));
  if (!message.empty()) nva.push_back(make_nv("grpc-message", message));
  nghttp2_submit_trailer(session_, st.id, nva.data(), nva.size());
}

ssize_t ServerConnection::next_body_bytes(StreamState& st, std::uint8_t* buf, std::size_t length, std::uint32_t* flags) {
  while (st.out_pos == st.out.size() && !st.final) {
    st.out.clear();
    st.out_pos = 0;
    EncodedMessage message;
    Status status;
    switch (st.stream->poll(message, status)) {
      case MessageStream::Poll::Message:
        put_message(st, message, *answers_);
        break;
      case MessageStream::Poll::Status:
        st.final = std::move(status);
        break;
      case MessageStream::Poll::End:
        st.final = Status();
        break;
      case MessageStream::Poll::Pending:
        if (auto sig = st.stream->arm(executor())) {
          wait_for_item(st, std::move(sig));
          return NGHTTP2_ERR_DEFERRED;
        }
        break;  // an item arrived meanwhile
    }
  }
  const std::size_t n = std::min(length, st.out.size() - st.out_pos);
  if (n > 0) {
    std::memcpy(buf, st.out.data() + st.out_pos, n);
    answer_bytes_taken(n);
  }
  st.out_pos += n;
  if (st.out_pos == st.out.size() && st.final) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    submit_trailers(st, *st.final);
    st.stream.reset();
    st.out = {};
  }
  return static_cast<ssize_t>(n);
}

void ServerConnection::wait_for_item(StreamState& st, support::detail::SignalPtr sig) {
  st.armed = sig;
  asio::co_spawn(
      executor(),
      [sig, weak = weak_self(), id = st.id]() -> asio::awaitable<void> {
        try {
          co_await sig->wait();
        } catch (const std::exception&) {
          co_return;
        }
        auto self = weak.lock();
        if (!self || self->socket_closed()) co_return;
        StreamState* st = self->find(id);
        if (!st || st->armed != sig) co_return;
        st->armed.reset();
        nghttp2_session_resume_data(self->session_, id);
        self->flush();
      },
      asio::detached);
}

}  // namespace grpc_h2::detail
