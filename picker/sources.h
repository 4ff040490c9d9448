// Where the picker's entries come from, read by threads of their own so
// that a slow file (a history on a network folder) never holds up the
// keys: each hands its entries over in segments, newest first, through a
// mailbox that the key loop polls.
#pragma once

#include "pool.h"

#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct arrival
{
  int source;
  std::shared_ptr<const segment> entries; // null when the source has ended
  bool restart = false; // the source's segments so far are void: those that
                        // follow replace them, with what the first lacked
};

struct mailbox
{
  std::mutex lock;
  std::condition_variable quiet; // signalled as each thread ends
  std::vector<arrival> arrivals;
  int wake[2] = { -1, -1 }; // a byte is written to wake[1] at each hand-over
  bool stop = false;        // the picker is gone: read no further
  std::string note;         // a line for a scope to show above its entries
  int running = 0;

  mailbox ();
  ~mailbox ();
  mailbox (const mailbox &) = delete;
  mailbox &operator= (const mailbox &) = delete;
};

// Runs WORK on a thread of its own that shares BOX; it hands its arrivals
// over with hand_over, and is counted in BOX's running until it returns.
void start_source (const std::shared_ptr<mailbox> &box,
                   std::function<void (mailbox &)> work);
// False once the picker has gone, when a source should stop.
bool hand_over (mailbox &box, arrival a);
bool stopped (mailbox &box);
// Leaves NOTE in place of the one before, for the key loop to show.
void leave_note (mailbox &box, std::string note);
// What arrived since the last call, in order, and the note left last.
std::vector<arrival> take_arrivals (mailbox &box, std::string &note);
// Asks the sources to stop and waits for them a little: a thread blocked
// on a hung file goes on alone, holding only its share of BOX.
void stop_sources (mailbox &box);

// Hands over the history of the folder AT (a descriptor it closes, or
// AT_FDCWD) as the rules allow, newest first, each text once, as SOURCE;
// and as SESSION_SOURCE the entries that the sidecar says SESSION typed
// (none when SESSION is 0).
void read_folder_history (mailbox &box, int source, int at, uint64_t session,
                          int session_source);

// Hands over every history under the folder ROOT that the rules allow, as
// the walk finds them, but the one in the folder SKIP (its device and
// inode), each as a source of its own numbered from FIRST on, newest first,
// each text once; then the end of WALK.
void read_histories_under (mailbox &box, const std::string &root,
                           const struct stat &skip, int first, int walk);

// Entries handed over as the segments of one source, newest first: the
// first ones small, so that the first screen comes soon, the later ones
// larger, so that a million entries make few.
struct segment_feed
{
  mailbox &box;
  int source;
  size_t room;
  std::shared_ptr<segment> s;

  segment_feed (mailbox &b, int source);
  // The next (older) entry, TEXT with HASH, its time in ms or -1, and the
  // host it was typed on or "" for this machine; false once the picker has
  // gone.
  bool add (std::string_view text, uint64_t hash, int64_t time_ms,
            std::string_view host);
  // Hands over what is left; false once the picker has gone.
  bool flush ();
};

// LINES, oldest first, as the segment of SOURCE, newest first, each text
// once.
std::shared_ptr<const segment>
lines_segment (const std::vector<std::string> &lines, int source);
