// The walk that finds histories under a root, shared by quorl-history's
// --all and the picker's machine scope.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

struct walk_calls
{
  // Called for each folder FD, at PATH, that holds plugins; false when
  // descriptors ran short to read its history, which is then called once
  // more after the walk gave back all it could.
  std::function<bool (int fd, const std::string &path)> visit;
  // Called, when set, for each folder at PATH that could not be entered or
  // read, or whose history could not be read for want of descriptors, with
  // WHAT says why.
  std::function<void (const std::string &path, const std::string &what)>
      missed;
  // Called, when set, before each folder: true ends the walk there.
  std::function<bool ()> stop;
};

// Walks the folder FD (ROOT, as the paths start), ROOT included, calling
// CALLS for each folder that holds plugins; FD is the walk's and is
// closed. Returns how many folders were missed.
size_t walk_histories (int fd, const std::string &root,
                       const walk_calls &calls);
