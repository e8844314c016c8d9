// The judgement of the bundle's layout and of this process's permissions, made before anything
// is changed: whether replacing <root>/ticks would delete what the move brings or what h5 holds
// (links between the two folders), and whether this process may make every change of the move
// (read-only folders, shared sticky folders, an empty bundle path). It reads the legacy entry,
// <root>/ticks, h5 and the root, never the work folder, and changes nothing.
#include <cstdint>
#include <utility>

#include "internal.hpp"

namespace mod_tick_folder::detail {
namespace {

constexpr const char *kOverlap =
    "The legacy tick folder {} was not moved: {} and {} lie inside one another, so replacing the "
    "second would delete what the first holds.";
constexpr const char *kDangling =
    "The legacy tick folder {} was not moved: it is a link that leads nowhere and would replace "
    "{}.";
constexpr const char *kLinkToParent =
    "The legacy tick folder {} was not moved: it is a link to a folder that holds {}, which the "
    "move would delete.";
constexpr const char *kReadOnly =
    "The legacy tick folder {} was not moved: the move must change {}, which this process may "
    "not write to.";
constexpr const char *kSticky =
    "The legacy tick folder {} was not moved: the move must rename or delete {}, which in the "
    "shared folder {} (sticky bit) only its owner or the folder's may.";
constexpr const char *kEmptyRoot =
    "The legacy tick folder {} was not moved: the bundle path is '', which names no folder the "
    "move may change (resolved, it is the current folder {}).";

// Whether the real path `path` is the real path `folder` or lies below it.
bool within(const py::object &path, const py::object &folder) {
  return module_attr("os.path", "commonpath")(py::make_tuple(path, folder)).equal(folder);
}

}  // namespace

// How the move meets the bundle's layout, judged by where the paths lead: replacing
// <root>/ticks must never delete what the move brings or what the h5 folder holds.
Layout judge_layout(const py::object &legacy, const py::object &current, py::object &said) {
  if (!lexists(current)) {
    return Layout::kMove;  // nothing is deleted
  }
  py::object h5 = dirname(legacy);
  py::object real_h5 = realpath(h5);
  py::object real_current = realpath(current);
  bool current_is_link = islink(current);  // replacing a link deletes nothing behind it
  if (!current_is_link && (within(real_h5, real_current) || within(real_current, real_h5))) {
    said = message(kOverlap, legacy, h5, current);
    return Layout::kLeave;
  }
  if (islink(legacy)) {
    if (!path_is("exists", legacy)) {
      said = message(kDangling, legacy, current);
      return Layout::kLeave;
    }
    py::object real_legacy = realpath(legacy);
    if (within(real_legacy, real_current)) {
      return Layout::kRemoveLegacyLink;  // a link left behind by a move made by hand
    }
    if (!current_is_link && within(real_current, real_legacy)) {
      said = message(kLinkToParent, legacy, current);
      return Layout::kLeave;
    }
  }
  return Layout::kMove;
}

namespace {

// Whether this process may override the owner checks of files (CAP_FOWNER in its effective
// set). Where the system does not say, only root is taken to.
bool acts_as_any_owner() {
  py::object status;
  if (!os_error_of([&] {
        status = module_attr("pathlib", "Path")("/proc/self/status").attr("read_text")();
      })) {
    for (py::handle line : status.attr("splitlines")()) {
      py::object text = py::reinterpret_borrow<py::object>(line);
      if (truth(text.attr("startswith")("CapEff:"))) {
        constexpr int kCapFowner = 3;
        std::int64_t bits = orbisto::as_int64(
            module_attr("builtins", "int")(text.attr("split")()[py::int_(1)], 16));
        return ((bits >> kCapFowner) & 1) != 0;
      }
    }
  }
  return py::object(os("geteuid")()).equal(py::int_(0));
}

// Whether this process may rename or delete only its own entries of a folder: one with the
// sticky bit (a shared one, mode 1777) that is not its own, unless it may act as any owner.
bool only_own_entries(const py::object &folder) {
  py::object st = os("stat")(folder);
  std::int64_t sticky = orbisto::as_int64(module_attr("stat", "S_ISVTX"));
  return (orbisto::as_int64(st.attr("st_mode")) & sticky) != 0 &&
         !py::object(st.attr("st_uid")).equal(os("geteuid")()) && !acts_as_any_owner();
}

bool owned(const py::object &path) {
  return py::object(os("lstat")(path).attr("st_uid")).equal(os("geteuid")());
}

}  // namespace

// Whether a folder refuses this process any change: not writable, and not its own to make so.
bool refuses(const py::object &folder) {
  return !truth(os("access")(folder, module_attr("os", "W_OK"))) && !owned(folder);
}

// What keeps this process from making the move at all, said for the user, or None: it creates
// and renames entries in the root and in h5, and moves the legacy entry and the old
// <root>/ticks to other folders, which for a folder also needs the folder itself writable (or
// ours, to make it so). Found before anything is copied, so that such a bundle is left as it was
// instead of gaining a copy that cannot be switched in or whose source cannot be removed.
py::object unchangeable_part(const py::object &root, const py::object &legacy,
                             const py::object &current) {
  py::object access = os("access");
  py::object write = module_attr("os", "W_OK");
  py::object enter = write | module_attr("os", "X_OK");
  auto read_only = [&](const py::object &folder) { return message(kReadOnly, legacy, folder); };
  if (py::isinstance<py::str>(root) && py::len(root) == 0) {
    return message(kEmptyRoot, legacy, realpath(root));
  }
  for (const py::object &folder : {root, dirname(legacy)}) {
    if (!truth(access(folder, enter))) {
      return read_only(folder);
    }
  }
  for (const py::object &moving : {legacy, current}) {
    if (is_folder(moving) && refuses(moving)) {
      return read_only(moving);
    }
  }
  for (const auto &[folder, moving] :
       {std::pair(dirname(legacy), legacy), std::pair(root, current)}) {
    if (lexists(moving) && !owned(moving) && only_own_entries(folder)) {
      return message(kSticky, legacy, moving, folder);
    }
  }
  // Across file systems the legacy folder is copied and then deleted, every folder of it
  // emptied: one that is another's and read-only, or shared with another's entries in it,
  // would leave its remainder hidden in h5.
  if (is_folder(legacy) && !py::object(os("stat")(dirname(legacy)).attr("st_dev"))
                                .equal(os("stat")(root).attr("st_dev"))) {
    for (py::handle step : os("walk")(legacy)) {
      py::tuple entry = orbisto::tuple_of(step);  // os.walk is looked up at its use
      py::object folder = entry[0];
      if (refuses(folder)) {
        return read_only(folder);
      }
      if (only_own_entries(folder)) {
        for (py::handle names : {entry[1], entry[2]}) {
          for (py::handle name : names) {
            py::object path = join(folder, py::reinterpret_borrow<py::object>(name));
            if (!owned(path)) {
              return message(kSticky, legacy, path, folder);
            }
          }
        }
      }
    }
  }
  return py::none();
}

}  // namespace mod_tick_folder::detail
