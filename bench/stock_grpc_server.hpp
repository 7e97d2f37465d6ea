// The stock gRPC C++ async server (Debian's libgrpc++), answering every method with an
// empty message: the baseline our transport is measured against.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

// A generic async server: each completion queue has one thread and always one pending CallData
// waiting for a new call. CallData objects are heap-allocated and delete themselves when their
// call ends.
class StockServer {
 public:
  // Listens on 127.0.0.1:`port` (0: any free port) with one completion queue and one
  // thread per `threads`; `on_call` runs for every request read.
  StockServer(int threads, std::function<void()> on_call, int port = 0) : on_call_(std::move(on_call)) {
    grpc::ServerBuilder builder;
    // The builder writes the bound port into `port_` during BuildAndStart, so port 0 yields the
    // real port.
    builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials(), &port_);
    builder.RegisterAsyncGenericService(&service_);
    // Completion queues must be added before BuildAndStart.
    for (int i = 0; i < threads; ++i) cqs_.push_back(builder.AddCompletionQueue());
    server_ = builder.BuildAndStart();
    for (auto& cq : cqs_) {
      // Primes each queue with one waiting call; every accepted call then posts its own
      // replacement.
      new CallData(this, cq.get());
      threads_.emplace_back([cq = cq.get()] { serve(cq); });
    }
  }
  ~StockServer() {
    // The server shuts down first, then the queues, so each Next call eventually returns false and
    // its thread exits before join.
    server_->Shutdown();
    for (auto& cq : cqs_) cq->Shutdown();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }

 private:
  struct CallData {
    CallData(StockServer* s, grpc::ServerCompletionQueue* q) : server(s), cq(q), stream(&ctx) {
      server->service_.RequestCall(&ctx, &stream, cq, cq, this);
    }
    // A three-step state machine keyed on `state`. In step 0 a call has arrived: post a
    // replacement and start reading. In step 1 the read is done: run on_call_, then write one
    // empty message and finish with OK. The final step deletes the object. A false `ok` in step 0
    // means no call arrived because the server is shutting down.
    void proceed(bool ok) {
      switch (state) {
        case 0:
          if (!ok) {
            delete this;
            return;
          }
          new CallData(server, cq);
          state = 1;
          stream.Read(&request, this);
          return;
        case 1: {
          server->on_call_();
          state = 2;
          grpc::Slice empty("");
          stream.WriteAndFinish(grpc::ByteBuffer(&empty, 1), grpc::WriteOptions(), grpc::Status::OK, this);
          return;
        }
        default:
          delete this;
      }
    }
    StockServer* server;
    grpc::ServerCompletionQueue* cq;
    grpc::GenericServerContext ctx;
    grpc::GenericServerAsyncReaderWriter stream;
    grpc::ByteBuffer request;
    int state = 0;
  };

  // Runs until the queue has been shut down and drained; every tag is a CallData.
  static void serve(grpc::ServerCompletionQueue* cq) {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) static_cast<CallData*>(tag)->proceed(ok);
  }

  std::function<void()> on_call_;
  grpc::AsyncGenericService service_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs_;
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::thread> threads_;
  int port_ = 0;
};

}  // namespace bench
