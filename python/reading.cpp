// Reading cascade files into arrays: one, or many at once on the pool's
// threads while Python works on those read already; and checking one.
#include "support.hpp"

#include <fcntl.h>

#include <pybind11/stl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <cascade/base/parallel.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/files/retry.hpp>
#include <cascade/files/unique_fd.hpp>

namespace cascade_python {

namespace {

// Keeps each record's position and parameters, and nothing else.
class array_sink final : public cascade::streaming_sink {
 public:
  explicit array_sink(cascade_arrays& arrays) noexcept : arrays_(arrays) {}
  void end_record(cascade::defect_class& d) override {
    arrays_.positions.insert(arrays_.positions.end(), d.pos.begin(), d.pos.end());
    arrays_.params.insert(arrays_.params.end(), d.params.begin(), d.params.end());
  }
  void expect_records(std::size_t n) override {
    arrays_.positions.reserve(3 * n);
    arrays_.params.reserve(n * static_cast<std::size_t>(std::max(current().params.size(), 1u)));
  }

 private:
  cascade_arrays& arrays_;
};

// Keeps the records of one piece of a large file at their places in arrays
// sized beforehand.
class slot_sink final : public cascade::streaming_sink {
 public:
  slot_sink(cascade_arrays& arrays, std::int64_t first) noexcept
      : arrays_(arrays), next_(static_cast<std::size_t>(first)) {}
  void end_record(cascade::defect_class& d) override {
    const std::size_t width = arrays_.width();
    if (next_ >= static_cast<std::size_t>(arrays_.records)) return;  // the caller sees the count differ
    std::copy(d.pos.begin(), d.pos.end(), arrays_.positions.begin() + static_cast<std::ptrdiff_t>(3 * next_));
    std::copy_n(d.params.begin(), std::min<std::size_t>(d.params.size(), width),
                arrays_.params.begin() + static_cast<std::ptrdiff_t>(width * next_));
    ++next_;
  }

 private:
  cascade_arrays& arrays_;
  std::size_t next_;
};

// Reads the file at `path` into arrays, on any thread, without the GIL: a
// large file in pieces on the runtime's threads, straight into arrays of the right
// size; any other file, or any trouble, whole, from the one descriptor (a
// FIFO gives its bytes once; opening it waits for a writer).
cascade::result<std::shared_ptr<cascade_arrays>> load_arrays(const std::string& path,
                                                             const cascade::runtime& run) {
  auto arrays = std::make_shared<cascade_arrays>();
  const cascade::unique_fd fd(
      cascade::retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return cascade::cannot_open(path, errno);
  const bool in_pieces = cascade::read_in_pieces(
      fd.get(), path, run, arrays->header,
      [&](const cascade::run_state& header) {
        arrays->records = header.defect_count;
        const auto n = static_cast<std::size_t>(header.defect_count);
        arrays->positions.resize(3 * n);
        arrays->params.resize(n * static_cast<std::size_t>(std::max(header.nparameters, 0)));
      },
      [&](std::int64_t first) { return std::make_unique<slot_sink>(*arrays, first); });
  if (!in_pieces) {
    arrays = std::make_shared<cascade_arrays>();
    array_sink sink(*arrays);
    if (cascade::status read = cascade::read_open_file_into(fd.get(), path, arrays->header, sink); !read) {
      return std::move(read).error();
    }
  }
  // No shrink_to_fit: the unused end of a generous reservation was never
  // touched, so it takes no memory, and a copy would double the peak.
  arrays->records = arrays->header.defect_count;
  return arrays;
}

std::shared_ptr<cascade_arrays> read_arrays(const std::string& path) {
  std::optional<cascade::result<std::shared_ptr<cascade_arrays>>> read;
  without_gil([&] { read = load_arrays(path, cascade::runtime(cascade::available_cores())); });
  if (!*read) raise(read->error(), path);
  return std::move(*read).value();
}

// Many files read on the pool's threads without the GIL, a window ahead
// of the Python loop that takes them, in order: each a Cascade or the
// exception reading it raises. The reading goes on while Python works on
// the files already read; memory holds the window's files.
//
// Each file of the window is a task of its own, which never waits: as
// Python takes file k, file k + window is handed to the pool. A file that
// Python wants before a thread took up its task, Python reads itself, so
// no reader waits for threads that the tasks of others hold. The files
// pass through a ring of slots, each claimed with one atomic step by the
// task or by Python, whichever comes first. Python waits for a file being
// read on a condition, so as to hear Ctrl-C, after a short spin: most
// files are ready or nearly so, and falling asleep costs more.
class many_reader {
 public:
  using outcome = cascade::result<std::shared_ptr<cascade_arrays>>;

  // `jobs` files are read at once, on the threads of a runtime of the
  // reader's own beside Python's (a large one's pieces shared out among the
  // same threads); a machine whose pool has none reads each file in next().
  many_reader(std::vector<std::string> paths, unsigned jobs)
      : paths_(std::move(paths)),
        window_(4 * static_cast<std::size_t>(std::max(1u, jobs))),
        run_(std::make_unique<cascade::runtime>(std::max(1u, jobs) + 1)),
        slots_(window_) {
    if (!cascade::background_tasks::available()) return;
    tasks_.emplace(*run_);
    for (std::size_t k = 0; k < std::min(window_, paths_.size()); ++k) hand_over(k);
  }

  ~many_reader() {
    // The files handed over and not yet begun are dropped; the pool's
    // threads are left to end those being read.
    for (slot& s : slots_) {
      std::uint64_t now = s.state.load();
      if (now % states == handed_over) s.state.compare_exchange_strong(now, now - handed_over + dropped);
    }
    tasks_.reset();
  }
  many_reader(const many_reader&) = delete;
  many_reader& operator=(const many_reader&) = delete;

  // The next file's outcome as a Cascade or an exception; raises
  // StopIteration at the end. Ctrl-C is heard while it waits.
  py::object next() {
    const std::size_t k = taken_;
    if (k >= paths_.size()) throw py::stop_iteration();
    std::optional<outcome> got;
    slot& s = slots_[k % window_];
    std::uint64_t expected = of(k, handed_over);
    if (!tasks_ || s.state.compare_exchange_strong(expected, of(k, reading))) {
      without_gil([&] { got = load_arrays(paths_[k], *run_); });  // not begun: read here
    } else {
      if (s.state.load() != of(k, ready)) wait_for(s, of(k, ready));
      if (PyErr_Occurred() != nullptr) throw py::error_already_set();
      got = std::move(s.value);
      s.value.reset();
    }
    taken_ = k + 1;
    if (tasks_ && k + window_ < paths_.size()) hand_over(k + window_);
    if (*got) return py::cast(std::move(*got).value());
    return exception_of(got->error(), paths_[k]);
  }

 private:
  // A slot's state: the file it is for, and whether that file is handed
  // over to the pool, being read (by a task or by Python), ready to be
  // taken, or dropped unread. A task that comes late, for a file Python
  // read itself, finds the slot for a later file and leaves it.
  static constexpr std::uint64_t handed_over = 0, reading = 1, ready = 2, dropped = 3, states = 4;
  static constexpr std::uint64_t of(std::size_t file, std::uint64_t state) noexcept {
    return std::uint64_t{file} * states + state;
  }

  struct slot {
    std::atomic<std::uint64_t> state{of(0, dropped)};
    std::optional<outcome> value;
  };

  void hand_over(std::size_t k) {
    slots_[k % window_].state.store(of(k, handed_over));
    tasks_->run([this, k] { read(k); });
  }

  // A task: reads file k, unless Python has begun it or it was dropped.
  void read(std::size_t k) {
    slot& s = slots_[k % window_];
    std::uint64_t expected = of(k, handed_over);
    if (!s.state.compare_exchange_strong(expected, of(k, reading))) return;
    s.value = load_arrays(paths_[k], *run_);
    s.state.store(of(k, ready));
    if (python_waits_.load()) {
      const std::scoped_lock lock(mutex_);
      arrived_.notify_one();
    }
  }

  // Waits until the slot is `ready`, with the GIL released, hearing
  // Ctrl-C; an interruption leaves the Python error set.
  void wait_for(slot& s, std::uint64_t ready) {
    const py::gil_scoped_release unlocked;
    for (int spin = 0; spin < 1000; ++spin) {
      if (s.state.load() == ready) return;
      std::this_thread::yield();
    }
    std::unique_lock lock(mutex_);
    python_waits_.store(true);
    while (s.state.load() != ready) {
      if (arrived_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
          s.state.load() != ready) {
        lock.unlock();
        const bool interrupted = python_interrupted();
        lock.lock();
        if (interrupted) break;
      }
    }
    python_waits_.store(false);
  }

  std::vector<std::string> paths_;
  std::size_t window_;                     // at least 4
  std::unique_ptr<cascade::runtime> run_;  // the threads the files are read on
  std::vector<slot> slots_;
  std::size_t taken_ = 0;  // the files Python has taken
  std::atomic<bool> python_waits_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<cascade::background_tasks> tasks_;  // last: waited for before the rest goes
};

}  // namespace

void bind_reading(py::module_& m) {
  m.def("read", &read_arrays, py::arg("path"), "Reads and validates a cascade file.");
  py::class_<many_reader>(m, "ManyReader")
      .def(py::init<std::vector<std::string>, unsigned>(), py::arg("paths"), py::arg("jobs"))
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &many_reader::next,
           "The next file's Cascade, or the exception reading it raises, in the paths' order.");
  m.def(
      "check",
      [](const std::string& path) {
        cascade::status out;
        without_gil([&] {
          out = cascade::check_file(path, cascade::runtime(cascade::available_cores())).as_status();
        });
        if (!out) raise(out.error(), path);
      },
      py::arg("path"), "Validates a cascade file; raises as read() does.");
  m.def(
      "max_allowed_type",
      [](std::int32_t ntypes) -> std::optional<std::int64_t> { return cascade::max_allowed_type(ntypes); },
      py::arg("ntypes"), "The largest defect type a file of `ntypes` types allows, or None past 64 types.");
  m.def(
      "given_twice", [](const std::string& path) { return exception_of(cascade::given_twice(path), path); },
      py::arg("path"), "The CascadeError of an input given twice that can be read only once.");
  m.attr("MAX_RECORDS") = cascade::max_records;
  m.attr("MAX_PARAMETERS") = cascade::max_parameters;
}

}  // namespace cascade_python
