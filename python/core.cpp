// cascade_tools._core: the library's reader, converter and statistics for
// Python. A cascade is read straight into NumPy arrays (positions and
// parameters), without the library's per-record objects.
#include <fcntl.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <cascade/analysis/statistics.hpp>
#include <cascade/base/interruption.hpp>
#include <cascade/conversion/cascade_reader.hpp>
#include <cascade/conversion/cascade_writer.hpp>
#include <cascade/conversion/convert_file.hpp>
#include <cascade/conversion/record_sink.hpp>
#include <cascade/files/file_replace.hpp>
#include <cascade/files/retry.hpp>
#include <cascade/files/unique_fd.hpp>
#include <cascade/import/clustering.hpp>
#include <cascade/import/frame_cascade.hpp>
#include <cascade/import/wigner_seitz.hpp>
#include <cascade/visual/cluster_points.hpp>
#include <cascade/visual/xyz_writer.hpp>

namespace py = pybind11;

namespace {

PyObject* cascade_error_type = nullptr;

// The Python form of `e`: OSError (FileNotFoundError, IsADirectoryError,
// ...) for a file that could not be opened or a failed system call,
// CascadeError (a ValueError) with the tool's message for a rejected file.
// Both carry the file in `filename`, decoded as os.fsdecode does; the
// CascadeError's text names it too. `fallback` stands in for an error that
// names no file.
py::object exception_of(const cascade::error& e, const std::string& fallback) {
  const std::string& path = e.file.empty() ? fallback : e.file;
  const auto filename = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<py::ssize_t>(path.size())));
  if (e.kind != cascade::error_kind::rejected && e.system_error != 0) {
    // OSError(errno, text, filename) is the subclass the errno calls for.
    return py::handle(PyExc_OSError)(e.system_error, std::strerror(e.system_error), filename);
  }
  const std::string text = cascade::message_about(e, path);
  py::object error = py::handle(cascade_error_type)(py::reinterpret_steal<py::str>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<py::ssize_t>(text.size()), "backslashreplace")));
  error.attr("filename") = filename;
  return error;
}

[[noreturn]] void raise(const cascade::error& e, const std::string& fallback) {
  const py::object error = exception_of(e, fallback);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

// Ctrl-C (or any signal with a Python handler that raises) stops the work:
// the readers ask between blocks and when a read is interrupted. Once the
// handler has raised, the exception stays set and every later ask says stop.
bool python_interrupted() {
  const py::gil_scoped_acquire locked;
  return PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0;
}

// The work of a call, with the GIL released and Ctrl-C heard; a Python
// exception raised meanwhile (KeyboardInterrupt) is the call's outcome.
template <class Work>
void without_gil(Work&& work) {
  {
    const py::gil_scoped_release unlocked;
    const cascade::interruption_scope interruptible(python_interrupted);
    work();
  }
  if (PyErr_Occurred() != nullptr || PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// A cascade file as arrays: N positions (uint16 x 3) and N x nparameters
// parameters (float32), in input order.
struct cascade_arrays {
  cascade::run_state header;
  std::vector<std::uint16_t> positions;
  std::vector<float> params;
  std::int64_t records = 0;
  // Filled on first use: the cluster points and the record of each.
  std::optional<std::vector<double>> points;
  std::vector<std::int64_t> point_records;

  [[nodiscard]] std::size_t width() const noexcept {
    return static_cast<std::size_t>(std::max(header.nparameters, 0));
  }
  // The record k as the movie writers see it.
  [[nodiscard]] cascade::defect_class record(std::size_t k) const {
    cascade::defect_class d;
    d.pos = {positions[3 * k], positions[3 * k + 1], positions[3 * k + 2]};
    for (std::size_t p = 0; p < width(); ++p) d.params.push_back(params[k * width() + p]);
    d.record_no = static_cast<std::int32_t>(k + 1);
    return d;
  }
};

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
// large file in pieces on `jobs` threads, straight into arrays of the right
// size; any other file, or any trouble, whole, from the one descriptor (a
// FIFO gives its bytes once; opening it waits for a writer).
cascade::result<std::shared_ptr<cascade_arrays>> load_arrays(const std::string& path, unsigned jobs) {
  auto arrays = std::make_shared<cascade_arrays>();
  const cascade::unique_fd fd(
      cascade::retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd) return cascade::cannot_open(path, errno);
  const bool in_pieces = cascade::read_in_pieces(
      fd.get(), path, jobs, arrays->header,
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
  without_gil([&] { read = load_arrays(path, cascade::available_cores()); });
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

  // `jobs` files are read at once, on the pool's threads beside Python's
  // (a large one's pieces shared out among the same threads); a machine
  // whose pool has none reads each file in next().
  many_reader(std::vector<std::string> paths, unsigned jobs)
      : paths_(std::move(paths)),
        window_(4 * static_cast<std::size_t>(std::max(1u, jobs))),
        per_file_(std::max(1u, jobs) + 1),
        slots_(window_) {
    if (!cascade::background_tasks::available()) return;
    tasks_.emplace(per_file_);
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
      without_gil([&] { got = load_arrays(paths_[k], per_file_); });  // not begun: read here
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
    s.value = load_arrays(paths_[k], per_file_);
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
  std::size_t window_;     // at least 4
  unsigned per_file_ = 1;  // the threads of the pool the files are read on
  std::vector<slot> slots_;
  std::size_t taken_ = 0;  // the files Python has taken
  std::atomic<bool> python_waits_{false};
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::optional<cascade::background_tasks> tasks_;  // last: waited for before the rest goes
};

// The frames of a defect snapshot file, each made into the cascade that
// cascade-import writes for it, read without the GIL.
class frame_importer {
 public:
  frame_importer(const std::string& path, cascade::import_settings settings,
                 cascade::frame_cascade_options options, std::optional<cascade::reference_lattice> reference)
      : path_(path), options_(std::move(options)), reference_(reference) {
    if (reference_) {
      settings.positions_only = true;
      settings.types.clear();
    }
    std::optional<cascade::result<cascade::frame_reader>> opened;
    without_gil([&] { opened = cascade::frame_reader::open(path, settings); });
    if (!*opened) raise(opened->error(), path);
    reader_.emplace(std::move(*opened).value());
  }

  std::shared_ptr<cascade_arrays> next() {
    auto arrays = std::make_shared<cascade_arrays>();
    cascade::status reading;
    bool more = false;
    without_gil([&] {
      cascade::result<bool> got = reader_->next(frame_);
      if (!got) {
        reading = std::move(got).error();
        return;
      }
      more = got.value();
      if (!more) return;
      const cascade::defect_frame* frame = &frame_;
      cascade::frame_cascade_options options = options_;
      if (reference_) {
        cascade::result<cascade::lattice_analysis> found =
            cascade::analyse_frame(frame_, *reference_, options_.jobs, defects_);
        if (!found) {
          reading = std::move(found).error();
          return;
        }
        options.comment.push_back(found->summary(*reference_));
        frame = &defects_;
      }
      cascade::result<cascade::cascade_header> header = cascade::frame_header(*frame, options);
      if (!header) {
        reading = std::move(header).error();
        return;
      }
      arrays->header.start_time = header->start_time;
      arrays->header.sx = header->box[0];
      arrays->header.sy = header->box[1];
      arrays->header.sz = header->box[2];
      arrays->header.ntypes = header->ntypes;
      arrays->header.nparameters = header->nparameters;
      const auto width = static_cast<std::size_t>(header->nparameters);
      cascade::status records =
          cascade::for_each_frame_record(*frame, options, [&](cascade::record_batch batch) {
            for (const cascade::cluster_record& r : batch) {
              arrays->positions.insert(arrays->positions.end(), r.pos.begin(), r.pos.end());
              arrays->params.resize(arrays->params.size() + width, 0.0F);
              arrays->params[arrays->params.size() - width] = static_cast<float>(r.type);
              arrays->params[arrays->params.size() - width + 1] = static_cast<float>(r.size);
            }
          });
      reading = std::move(records);
    });
    if (!reading) raise(reading.error(), path_);
    if (!more) throw py::stop_iteration();
    arrays->records = static_cast<std::int64_t>(arrays->positions.size() / 3);
    arrays->header.defect_count =
        static_cast<std::int32_t>(std::min<std::int64_t>(arrays->records, INT32_MAX));
    return arrays;
  }

 private:
  std::string path_;
  cascade::frame_cascade_options options_;
  std::optional<cascade::reference_lattice> reference_;
  std::optional<cascade::frame_reader> reader_;
  cascade::defect_frame frame_, defects_;
};

// Each site's occupancy by the atoms nearest it (Wigner-Seitz).
py::array_t<std::uint32_t> occupancy_arrays(
    const py::array_t<double, py::array::c_style | py::array::forcecast>& atoms,
    const py::array_t<double, py::array::c_style | py::array::forcecast>& sites, std::array<double, 3> lo,
    std::array<double, 3> length, unsigned jobs) {
  for (const auto* a : {&atoms, &sites}) {
    if (a->ndim() != 2 || a->shape(1) != 3)
      throw py::value_error("positions and sites must be (N, 3) arrays");
  }
  const auto as_positions = [](const py::array_t<double, py::array::c_style | py::array::forcecast>& a) {
    return std::span<const cascade::position>(reinterpret_cast<const cascade::position*>(a.data()),
                                              static_cast<std::size_t>(a.shape(0)));
  };
  std::optional<cascade::result<cascade::site_occupancy>> got;
  without_gil([&] {
    got = cascade::occupy_sites(as_positions(atoms), as_positions(sites), cascade::periodic_box{lo, length},
                                jobs);
  });
  if (!*got) throw py::value_error(got->error().what);
  py::array_t<std::uint32_t> out(static_cast<py::ssize_t>((*got)->size()));
  std::copy((*got)->begin(), (*got)->end(), out.mutable_data());
  return out;
}

// Labels and records of defects given as arrays.
py::tuple cluster_arrays(
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& positions,
    const py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>& types,
    std::array<std::int32_t, 3> box, double cutoff, const py::object& sizes, unsigned jobs) {
  if (positions.ndim() != 2 || positions.shape(1) != 3)
    throw py::value_error("positions must be an (N, 3) array");
  const auto n = static_cast<std::size_t>(positions.shape(0));
  if (types.ndim() != 1 || static_cast<std::size_t>(types.shape(0)) != n) {
    throw py::value_error("types must be an array of N values");
  }
  std::vector<std::array<std::uint16_t, 3>> pos(n);
  std::vector<std::int32_t> type(n);
  std::vector<std::int64_t> size;
  const auto p = positions.unchecked<2>();
  const auto t = types.unchecked<1>();
  for (std::size_t i = 0; i < n; ++i) {
    for (py::ssize_t k = 0; k < 3; ++k) {
      const std::int64_t v = p(static_cast<py::ssize_t>(i), k);
      if (v < 0 || v >= box[static_cast<std::size_t>(k)] || v > cascade::largest_coordinate) {
        throw py::value_error("positions: row " + std::to_string(i) + " lies outside the box (0 to box - 1)");
      }
      pos[i][static_cast<std::size_t>(k)] = static_cast<std::uint16_t>(v);
    }
    const std::int64_t v = t(static_cast<py::ssize_t>(i));
    if (v < INT32_MIN || v > INT32_MAX)
      throw py::value_error("types: row " + std::to_string(i) + " is out of range");
    type[i] = static_cast<std::int32_t>(v);
  }
  if (!sizes.is_none()) {
    const auto s = sizes.cast<py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>>();
    if (s.ndim() != 1 || static_cast<std::size_t>(s.shape(0)) != n)
      throw py::value_error("sizes must be N values");
    size.assign(s.data(), s.data() + n);
  }
  std::vector<std::int32_t> labels;
  std::vector<std::uint16_t> rpos;
  std::vector<std::int64_t> rtype, rsize, rfirst;
  cascade::status found;
  without_gil([&] {
    const cascade::defect_set set{.pos = pos, .type = type, .size = size, .box = box};
    found = cascade::for_each_cluster(
        set, cutoff, jobs,
        [&](cascade::record_batch batch) {
          for (const cascade::cluster_record& r : batch) {
            rpos.insert(rpos.end(), r.pos.begin(), r.pos.end());
            rtype.push_back(r.type);
            rsize.push_back(r.size);
            rfirst.push_back(r.first);
          }
        },
        &labels);
  });
  if (!found) throw py::value_error(found.error().what);
  const auto m = static_cast<py::ssize_t>(rtype.size());
  py::array_t<std::int64_t> label_array(static_cast<py::ssize_t>(n));
  std::copy(labels.begin(), labels.end(), label_array.mutable_data());
  py::array_t<std::uint16_t> pos_array({m, py::ssize_t{3}});
  std::copy(rpos.begin(), rpos.end(), pos_array.mutable_data());
  py::dict records;
  records["positions"] = pos_array;
  records["types"] = py::array_t<std::int64_t>(m, rtype.data());
  records["sizes"] = py::array_t<std::int64_t>(m, rsize.data());
  records["first"] = py::array_t<std::int64_t>(m, rfirst.data());
  return py::make_tuple(label_array, records);
}

// A NumPy view of `data`, kept alive by `owner`.
template <class T>
py::array_t<T> view(std::vector<T>& data, std::vector<py::ssize_t> shape, py::handle owner) {
  return py::array_t<T>(shape, data.data(), owner);
}

void compute_points(cascade_arrays& a) {
  if (a.points) return;
  std::vector<double> xyz;
  std::vector<std::int64_t> owners;
  cascade::cluster_patterns patterns;
  for (std::size_t k = 0; k < static_cast<std::size_t>(a.records); ++k) {
    const cascade::defect_class d = a.record(k);
    const cascade::cluster_shape shape = cascade::shape_of(d);
    if (shape.points <= 0) continue;
    cascade::for_each_point_of(d, shape, 0, shape.points, patterns, [&](double x, double y, double z) {
      xyz.insert(xyz.end(), {x, y, z});
      owners.push_back(static_cast<std::int64_t>(k));
    });
  }
  a.points = std::move(xyz);
  a.point_records = std::move(owners);
}

std::vector<std::int64_t> column(const cascade_arrays& a, std::size_t index) {
  std::vector<std::int64_t> out(static_cast<std::size_t>(a.records), 0);
  if (index >= a.width()) return out;
  for (std::size_t k = 0; k < out.size(); ++k)
    out[k] = cascade::integer_parameter(a.params[k * a.width() + index]);
  return out;
}

// A parameter column, truncated, as a NumPy array of int64.
py::array_t<std::int64_t> column_array(const cascade_arrays& a, std::size_t index) {
  const std::vector<std::int64_t> v = column(a, index);
  return py::array_t<std::int64_t>(static_cast<py::ssize_t>(v.size()), v.data());
}

py::dict statistics(const cascade_arrays& a) {
  cascade::statistics_builder builder;
  builder.set_header(a.header);
  for (std::size_t k = 0; k < static_cast<std::size_t>(a.records); ++k) {
    builder.add(a.params.data() + k * a.width(), a.width());
  }
  const cascade::cascade_statistics& s = builder.result();
  py::dict types;
  for (const auto& [type, t] : s.types) {
    py::dict sizes;
    for (const auto& [size, n] : t.sizes) sizes[py::str(std::to_string(size))] = n;
    py::dict entry;
    entry["clusters"] = t.clusters;
    entry["defects"] = t.defects;
    entry["largest"] = t.largest;
    entry["sizes"] = sizes;
    types[py::str(std::to_string(type))] = entry;
  }
  py::dict out;
  out["records"] = s.records;
  out["ntypes"] = s.ntypes;
  out["nparameters"] = s.nparameters;
  out["start_time"] = s.start_time;
  py::list box;
  for (const double side : s.box) box.append(side);
  out["box"] = box;
  out["types"] = types;
  return out;
}

cascade::convert_settings all_cores() { return {.jobs = cascade::available_cores(), .on_valid = {}}; }

}  // namespace

PYBIND11_MODULE(_core, m) {
  m.doc() = "Cascade files read into NumPy arrays, checked, converted and summarised.";
  static py::exception<std::runtime_error> error(m, "CascadeError", PyExc_ValueError);
  cascade_error_type = error.ptr();
  error.attr("filename") = py::none();

  py::class_<cascade_arrays, std::shared_ptr<cascade_arrays>>(m, "Cascade")
      .def_property_readonly("start_time", [](const cascade_arrays& a) { return a.header.start_time; })
      .def_property_readonly(
          "box",
          [](const cascade_arrays& a) { return py::make_tuple(a.header.sx, a.header.sy, a.header.sz); })
      .def_property_readonly("ntypes", [](const cascade_arrays& a) { return a.header.ntypes; })
      .def_property_readonly("nparameters", [](const cascade_arrays& a) { return a.header.nparameters; })
      .def("__len__", [](const cascade_arrays& a) { return a.records; })
      .def_property_readonly(
          "positions",
          [](py::object self) {
            auto& a = self.cast<cascade_arrays&>();
            return view(a.positions, {a.records, 3}, self);
          },
          "Lattice positions, (N, 3) uint16.")
      .def_property_readonly(
          "params",
          [](py::object self) {
            auto& a = self.cast<cascade_arrays&>();
            return view(a.params, {a.records, static_cast<py::ssize_t>(a.width())}, self);
          },
          "Parameter values, (N, nparameters) float32; column 0 is the type, 1 the size.")
      .def_property_readonly(
          "types", [](const cascade_arrays& a) { return column_array(a, 0); },
          "Defect types, the first parameter truncated, int64.")
      .def_property_readonly(
          "sizes", [](const cascade_arrays& a) { return column_array(a, 1); },
          "Cluster sizes, the second parameter truncated, int64.")
      .def(
          "points",
          [](py::object self) {
            auto& a = self.cast<cascade_arrays&>();
            compute_points(a);
            return view(*a.points, {static_cast<py::ssize_t>(a.points->size() / 3), 3}, self);
          },
          "The movie's cluster points in lattice units, (M, 3) float64.")
      .def(
          "point_record",
          [](py::object self) {
            auto& a = self.cast<cascade_arrays&>();
            compute_points(a);
            return view(a.point_records, {static_cast<py::ssize_t>(a.point_records.size())}, self);
          },
          "The record index of each point, (M,) int64.")
      .def(
          "capture_radii",
          [](const cascade_arrays& a) {
            std::vector<double> r(static_cast<std::size_t>(a.records));
            for (std::size_t k = 0; k < r.size(); ++k)
              r[k] = cascade::capture_radius_of(cascade::shape_of(a.record(k)));
            return py::array_t<double>(static_cast<py::ssize_t>(r.size()), r.data());
          },
          "The capture radius of each record in lattice units, (N,) float64.")
      .def("statistics", &statistics, "Per-type figures, as cascade-stats --json gives them.");

  m.def(
      "species", [](std::int64_t type) { return std::string(cascade::extxyz_species(type)); },
      py::arg("type"), "The element symbol of a defect type, as in the extended XYZ movie.");
  m.def("read", &read_arrays, py::arg("path"), "Reads and validates a cascade file.");
  m.def("occupancy", &occupancy_arrays, py::arg("positions"), py::arg("sites"), py::arg("lo"),
        py::arg("length"), py::arg("jobs"), "Each site's occupancy by the atoms nearest it.");
  m.def("cluster", &cluster_arrays, py::arg("positions"), py::arg("types"), py::arg("box"), py::arg("cutoff"),
        py::arg("sizes"), py::arg("jobs"), "Clusters of defects: (labels, records).");
  py::class_<frame_importer>(m, "FrameImporter")
      .def(py::init([](const std::string& path, double lattice_unit, bool unit_chosen,
                       std::vector<std::pair<std::string, std::int32_t>> type_map,
                       std::optional<double> cutoff, std::optional<std::int32_t> ntypes,
                       std::optional<double> start_time, double time_zero,
                       std::optional<std::tuple<std::string, double, std::string>> reference, unsigned jobs) {
        cascade::import_settings settings;
        settings.lattice_unit = lattice_unit;
        settings.unit_chosen = unit_chosen;
        settings.types = std::move(type_map);
        settings.jobs = jobs;
        cascade::frame_cascade_options options;
        options.cutoff = cutoff;
        options.ntypes = ntypes;
        options.start_time = start_time;
        options.time_zero = time_zero;
        options.jobs = jobs;
        std::optional<cascade::reference_lattice> lattice;
        if (reference) {
          const auto& [name, constant, sites_file] = *reference;
          const std::optional<cascade::cubic_lattice> kind = cascade::lattice_named(name);
          if (!kind) throw py::value_error("lattice must be 'bcc', 'fcc' or 'sc'");
          lattice = cascade::reference_lattice{.kind = *kind,
                                               .constant = constant,
                                               .origin = std::nullopt,
                                               .sites = {},
                                               .name = sites_file,
                                               .unit = lattice_unit,
                                               .types = cascade::defect_types_of(settings.types)};
          if (!sites_file.empty()) {
            std::optional<cascade::result<cascade::site_list>> sites;
            without_gil([&] { sites = cascade::read_reference_sites(sites_file, jobs); });
            if (!*sites) raise(sites->error(), sites_file);
            lattice->sites = std::move(*sites).value();
            if (lattice->sites.empty()) throw py::value_error("the reference holds no sites");
          }
        }
        return std::make_unique<frame_importer>(path, std::move(settings), std::move(options), lattice);
      }))
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &frame_importer::next);
  m.def(
      "max_allowed_type",
      [](std::int32_t ntypes) -> std::optional<std::int64_t> { return cascade::max_allowed_type(ntypes); },
      py::arg("ntypes"), "The largest defect type a file of `ntypes` types allows, or None past 64 types.");
  m.def(
      "given_twice", [](const std::string& path) { return exception_of(cascade::given_twice(path), path); },
      py::arg("path"), "The CascadeError of an input given twice that can be read only once.");
  m.attr("MAX_RECORDS") = cascade::max_records;
  m.attr("MAX_PARAMETERS") = cascade::max_parameters;
  py::class_<many_reader>(m, "ManyReader")
      .def(py::init<std::vector<std::string>, unsigned>(), py::arg("paths"), py::arg("jobs"))
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &many_reader::next,
           "The next file's Cascade, or the exception reading it raises, in the paths' order.");
  m.def(
      "check",
      [](const std::string& path) {
        cascade::status out;
        without_gil([&] { out = cascade::check_file(path, all_cores()).as_status(); });
        if (!out) raise(out.error(), path);
      },
      py::arg("path"), "Validates a cascade file; raises as read() does.");
  m.def(
      "convert",
      [](const std::string& path, std::optional<std::string> output) {
        const std::string target = output.value_or(path);
        cascade::status out;
        without_gil([&] { out = cascade::convert_file(path, target, all_cores()).as_status(); });
        if (!out) raise(out.error(), path);
      },
      py::arg("path"), py::arg("output") = py::none(),
      "Converts a cascade file, replacing `output` (by default the file itself) whole.");
  m.def(
      "write",
      [](const std::string& path, const py::array_t<std::uint16_t, py::array::c_style>& positions,
         const py::array_t<float, py::array::c_style>& params, double start_time,
         std::array<std::int32_t, 3> box, std::int32_t ntypes, std::vector<std::string> comment) {
        cascade::cascade_header header;
        header.comment = std::move(comment);
        header.start_time = start_time;
        header.box = box;
        header.ntypes = ntypes;
        header.nparameters = static_cast<std::int32_t>(params.ndim() == 2 ? params.shape(1) : 0);
        if (const cascade::status checked = cascade::check_cascade_header(header); !checked) {
          throw py::value_error(checked.error().what);
        }
        const auto n = static_cast<std::size_t>(positions.shape(0));
        const std::uint16_t* pos = positions.data();
        const float* values = params.data();
        const auto width = static_cast<std::size_t>(header.nparameters);
        cascade::status written;
        without_gil([&] {
          written = cascade::replace_file(path, {}, [&](cascade::block_writer& out) {
            cascade::write_cascade_header(header, out);
            for (std::size_t k = 0; k < n; ++k) {
              cascade::write_cascade_record({pos[3 * k], pos[3 * k + 1], pos[3 * k + 2]}, values + width * k,
                                            width, out);
            }
            return cascade::status{};
          });
        });
        if (!written) raise(written.error(), path);
      },
      py::arg("path"), py::arg("positions"), py::arg("params"), py::arg("start_time"), py::arg("box"),
      py::arg("ntypes"), py::arg("comment"), "Writes a cascade file whole (checked by cascade_tools.write).");
  m.def(
      "statistics_report",
      [](const std::vector<std::string>& files, const std::string& form, bool total, bool total_only) {
        cascade::statistics_options options;
        options.form = form == "json"  ? cascade::statistics_form::json
                       : form == "csv" ? cascade::statistics_form::csv
                                       : cascade::statistics_form::table;
        options.total = total;
        options.total_only = total_only;
        options.jobs = cascade::available_cores();
        cascade::statistics_report r;
        without_gil([&] { r = cascade::report_statistics(files, options); });
        return py::make_tuple(py::bytes(r.out), py::bytes(r.err), r.status);
      },
      py::arg("files"), py::arg("form"), py::arg("total") = false, py::arg("total_only") = false,
      "What cascade-stats prints: (stdout, stderr, status).");
}
