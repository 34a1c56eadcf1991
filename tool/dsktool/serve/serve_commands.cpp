/*
 * Adds two subcommands to the command line, one that serves a disk image over the network block
 * device protocol and one that mounts it as a file through FUSE. Registration only binds options
 * to an argument struct; the work starts in each subcommand's callback, once its options have been
 * parsed. Both commands then take the same path: open the image chain, choose the compressor for
 * written blocks, wrap the image in a DiskExport, and run the server or the mount beside an
 * ImageMaintainer until it returns a status. The order matters, because everything after the open
 * uses the image the chain holds. The chain is closed only when the loop has ended and the
 * maintainer is gone, and the status then becomes the command's exit status.
 */
#include "serve_commands.h"

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "disk_export.h"
#include "image_maintainer.h"
#include "error_text.h"
#include "exit_status.h"
#include "fuse_mount.h"
#include "image_chain.h"
#include "common/file_lock.h"
#include "common/same_file.h"
#include "deflate_option.h"
#include "force_share_option.h"
#include "image_chain.h"
#include "listen_socket.h"
#include "nbd_server.h"
#include "open_failure.h"
#include "overlay_file.h"
#include "remote_names.h"
#include "request_admission.h"
#include "subcommand.h"
#include "write_compression_option.h"

namespace {

using dsktool::serve::DiskExport;
using dsktool::serve::ServerOptions;

// The compressor of blocks written through serve and mount.
constexpr const char *kWriteDeflate = DISKIMAGE_SERVE_DEFLATE;

// The initial values here are also the documented defaults, since add_serve builds its help text
// from them. Times and memory are kept in the units the user types, and run_serve converts them.
struct ServeArguments {
  std::string image;
  std::vector<std::string> parents;
  std::string overlay;
  bool writable = false;
  std::string deflate = kWriteDeflate;
  std::string write_compression = dsktool::kWriteCompressionDefault;
  int handshake_seconds = 30;
  int idle_seconds = 0;
  int stall_seconds = static_cast<int>(ServerOptions{}.stall_timeout.count());
  // The server counts its budget in bytes and the option in MiB, so the default is shifted down
  // here and back up in run_serve: 268435456 bytes would become 256.
  size_t memory_mib = ServerOptions{}.memory_budget >> 20;
  // The options for address, export name, pidfile, connections and threads write straight into
  // this struct. Its timeouts, memory budget and quiet flag are overwritten in run_serve, so
  // setting them here has no effect.
  ServerOptions server;
};

struct MountArguments {
  std::string image;
  std::string mountpoint;
  std::vector<std::string> parents;
  std::string overlay;
  bool writable = false;
  std::string deflate = kWriteDeflate;
  std::string write_compression = dsktool::kWriteCompressionDefault;
};

// Opens IMAGE with its parents, every link checked, and requires the chain
// to be complete: a served disk whose blocks the missing parent holds would
// fail every read of them.  On failure prints why and ends the command
// (exit_in_use for an image in use, exit_cannot_open for any other open
// failure).  With an overlay, IMAGE is its base and is never written
// (overlay_file.h).
void open_chain(dsktool::ImageChain &chain, const std::string &image,
                const std::vector<std::string> &parents, const std::string &overlay, bool writable) {
  dsktool::install_standard_files();
  // With an overlay the checks below are skipped: IMAGE is then only read, so a URL is acceptable
  // even with --writable.
  if (!overlay.empty()) return dsktool::open_overlay_chain(chain, overlay, image, parents, writable);
  // Only a writable open is refused for a URL; reading from one goes on to the open below.
  if (writable)
    dsktool::refuse_url_output(image, "; give --overlay FILE to keep the writes in a local difference image");
  std::string error;
  const diskimage_error rc = chain.open(image, parents, writable, DISKIMAGE_CHAIN_STRICT, error);
  // The hint is added only when the user asked to write, and before the exit below prints the
  // message.
  if (rc == DISKIMAGE_ERR_READ_ONLY && writable)
    error += "; make it writable with dsktool amend " + image +
             " --writable, or give --overlay FILE to keep the writes in a new difference image";
  if (rc != DISKIMAGE_ERR_NONE) dsktool::exit_open_failure(error);
  // Tested separately from the open's result, and only after it succeeded: this call puts its own
  // reason into the error text.
  if (!dsktool::chain_is_complete(chain, error)) dsktool::exit_open_failure(error);
}

// Sets the compressor the writes into IMAGE use and when they use it (the
// options' values are checked when parsed).
void choose_write_deflate(dsktool::ImageChain &chain, const std::string &deflate,
                          const std::string &write_compression) {
  // Needs an open chain, because both settings are applied to its image. A value that does not
  // parse leaves the image's current setting alone.
  uint32_t codec = 0;
  int32_t level = 0;
  if (dsktool::parse_deflate(deflate, codec, level)) diskimage_set_write_deflate(chain.image(), codec, level);
  uint32_t form = 0;
  if (dsktool::parse_write_compression(write_compression, form)) diskimage_set_write_form(chain.image(), form);
}

// The macro must expand to a string literal, as it is joined to its neighbours at compile time.
// The same macro sets kWriteDeflate, so the default shown is the default used.
const char *const kDeflateHelp =
    "compressor of written blocks: libdeflate[:LEVEL] (1 to 12) or zlib[:LEVEL] (1 to 9; zlib:9 "
    "writes the streams pack writes) (default " DISKIMAGE_SERVE_DEFLATE ")";

void run_serve(const ServeArguments &args) {
  dsktool::ImageChain chain;
  open_chain(chain, args.image, args.parents, args.overlay, args.writable);
  choose_write_deflate(chain, args.deflate, args.write_compression);
  DiskExport disk(chain.image(), args.writable);
  // A copy, because the arguments are const; the values held in other units are filled in on it.
  ServerOptions options = args.server;
  options.handshake_timeout = std::chrono::seconds(args.handshake_seconds);
  options.idle_timeout = std::chrono::seconds(args.idle_seconds);
  options.stall_timeout = std::chrono::seconds(args.stall_seconds);
  // MiB to bytes: 64 becomes 67108864. The option's upper limit of 1048576 MiB gives 2^40 bytes,
  // which needs a 64-bit size_t.
  options.memory_budget = args.memory_mib << 20;
  options.quiet = dsktool::global_options().quiet;
  // Declared outside the block so that it outlives the maintainer, whose destructor must finish
  // before the chain it works on is closed.
  int status;
  {
    const dsktool::serve::ImageMaintainer maintainer(chain.image(), args.writable);
    status = dsktool::serve::run_nbd_server(disk, options, args.image);
  }
  chain.close();
  dsktool::exit_with(status);
}

// A file system mounted over one of the images it serves hides that file
// from the server itself: every read of it fails until the unmount.
bool mountpoint_is_an_image(const MountArguments &args) {
  // Collects the paths named on the command line: image a, parents b and c and overlay d give a,
  // b, c, d. The first match is reported and ends the search.
  std::vector<std::string> images{args.image};
  images.insert(images.end(), args.parents.begin(), args.parents.end());
  if (!args.overlay.empty()) images.push_back(args.overlay);
  for (const std::string &image : images) {
    if (!same_file(args.mountpoint.c_str(), image.c_str())) continue;
    dsktool::print_message("refusing to mount on " + args.mountpoint + ": it is the image " + image +
                           " (the mount would hide the file it serves); give a directory");
    return true;
  }
  return false;
}

// FUSE mounts over a regular file as well as over a directory, but the one
// file inside, disk.img, is then nowhere to be found.
bool mountpoint_is_not_a_directory(const MountArguments &args) {
  struct stat st {};
  // A path that cannot be examined is not refused here; the mount attempt deals with it. Since
  // stat follows symbolic links, a link to a directory is accepted.
  if (::stat(args.mountpoint.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  dsktool::print_message("refusing to mount on " + args.mountpoint +
                         ": it is not a directory (the disk appears as the file disk.img in it); give a directory");
  return true;
}

// The refusals come before the chain is opened, so a bad mountpoint is reported without touching
// the image.
void run_mount(const MountArguments &args) {
  if (!dsktool::serve::fuse_mount_available()) {
    dsktool::print_message("mount is not available: dsktool was built without libfuse 3");
    dsktool::exit_with(dsktool::exit_failed);
  }
  // The image test goes first because an image file is not a directory either; in the other order
  // the user would get the less precise message.
  if (mountpoint_is_an_image(args) || mountpoint_is_not_a_directory(args)) dsktool::exit_with(dsktool::exit_failed);
  dsktool::ImageChain chain;
  open_chain(chain, args.image, args.parents, args.overlay, args.writable);
  choose_write_deflate(chain, args.deflate, args.write_compression);
  DiskExport disk(chain.image(), args.writable);
  int status;
  {
    // Scoped as in run_serve: the maintainer is destroyed before the chain is closed.
    const dsktool::serve::ImageMaintainer maintainer(chain.image(), args.writable);
    status = dsktool::serve::run_fuse_mount(disk, args.mountpoint, args.image,
                                            dsktool::global_options().quiet);
  }
  chain.close();
  dsktool::exit_with(status);
}

void add_serve(CLI::App &app) {
  // The options keep references to these fields and are used after this function returns. The
  // callback's copy of the pointer keeps the struct alive until then.
  auto args = std::make_shared<ServeArguments>();
  CLI::App *cmd = app.add_subcommand(
      "serve",
      "serve IMAGE as a disk over the network block device protocol until SIGINT or SIGTERM "
      "(exit 0 after the signal, 1 when it cannot listen or an image is in use, 4 when an image "
      "cannot be opened or a parent is not given)");
  cmd->add_option("IMAGE", args->image, "image file or URL to serve")->required();
  dsktool::add_parent_option(cmd, args->parents);
  dsktool::add_overlay_option(cmd, args->overlay);
  dsktool::add_force_share_option(cmd);
  cmd->add_flag("--writable", args->writable,
                "accept writes (they go to IMAGE, or to the --overlay, never to a parent), from any number of clients "
                "(default: read-only)");
  dsktool::add_deflate_option(cmd, args->deflate, kDeflateHelp);
  dsktool::add_write_compression_option(cmd, args->write_compression);
  CLI::Option *listen =
      cmd->add_option("--listen", args->server.listen,
                      "TCP address HOST:PORT to listen on; port 0 picks a free port (default " +
                          args->server.listen + ")")
          ->check(dsktool::serve::host_port_problem, "HOST:PORT");
  // Giving both addresses is a parse error. The listen field still holds its default when only the
  // socket is given.
  CLI::Option *unix_socket =
      cmd->add_option("--unix", args->server.unix_path,
                      "listen on this Unix-domain socket instead of TCP (default: TCP, see --listen)")
          ->excludes(listen);
  cmd->add_option("--export-name", args->server.export_name,
                  "the export's name; the empty name is always accepted too (default: the empty "
                  "name only)");
  cmd->add_option("--pidfile", args->server.pidfile,
                  "write the server's process id to this file once it listens; removed when it "
                  "stops (default: none)");
  cmd->add_option("--handshake-timeout", args->handshake_seconds,
                  "seconds a client may take to choose the export before it is disconnected "
                  "(1 to 86400; default " + std::to_string(args->handshake_seconds) + ")")
      ->check(CLI::Range(1, 86400));
  // The upper limit is one year, 31536000 seconds, which fits an int. Zero is allowed here, unlike
  // for the other two timeouts, because it means never.
  cmd->add_option("--idle-timeout", args->idle_seconds,
                  "seconds a client may stay idle (nothing running, nothing sent) before it is "
                  "disconnected; 0 for never (default 0)")
      ->check(CLI::Range(0, 86400 * 365));
  cmd->add_option("--stall-timeout", args->stall_seconds,
                  "seconds a connection that is closing with replies its client does not take, "
                  "or whose client has closed its side while its requests wait, may go without "
                  "progress before it is dropped (1 to 86400; default " +
                      std::to_string(args->stall_seconds) + ")")
      ->check(CLI::Range(1, 86400));
  // The range starts at 1 because the memory budget is divided by this number.
  cmd->add_option("--max-connections", args->server.max_connections,
                  "clients served at once; at the limit a new client takes the place of a "
                  "connection that has not finished its handshake (the oldest), else, with "
                  "--idle-timeout, of one idle past it; otherwise the new client is refused.  "
                  "An established session is never closed to make room.  The refusals and "
                  "option replies a client leaves unread take at most the memory budget "
                  "(" + std::to_string(args->memory_mib) + " MiB by default) divided by this number (1 to 100000; default " +
                      std::to_string(args->server.max_connections) + ")")
      ->check(CLI::Range(1, 100000));
  // The lower limit comes from the server, so the help and the check follow it. The size_t literal
  // gives both bounds one type, which the Range template needs.
  cmd->add_option("--memory-budget", args->memory_mib,
                  "MiB for replies waiting to be sent and write data in flight, all clients "
                  "together; reads and writes larger than 2 MiB are streamed through it in "
                  "pieces, adjacent writes are merged up to a 32nd of it (at most 8 MiB); "
                  "more admits more at once (" + std::to_string(dsktool::serve::least_memory_budget() >> 20) +
                      " to 1048576; default " + std::to_string(args->memory_mib) + ")")
      ->check(CLI::Range(dsktool::serve::least_memory_budget() >> 20, size_t{1} << 20));
  cmd->add_option("--threads", args->server.threads,
                  "worker threads serving requests, as many for short reads as for longer "
                  "requests; 0 for one per processor this process may run on, at most 4 for short reads and 8 for the "
                  "rest (default " +
                      std::to_string(args->server.threads) + ")")
      ->check(CLI::Range(0, 256));
  cmd->callback([args, listen, unix_socket] {
    // Counts what the user typed, not the stored value, so an explicit --listen with the default
    // address still differs from no address at all.
    args->server.address_given = listen->count() + unix_socket->count() > 0;
    run_serve(*args);
  });
}

void add_mount(CLI::App &app) {
  auto args = std::make_shared<MountArguments>();
  CLI::App *cmd = app.add_subcommand(
      "mount",
      "mount IMAGE at MOUNTPOINT as a file system holding one file, disk.img, whose contents are "
      "the disk; runs in the foreground until unmounted (fusermount3 -u) or interrupted (exit 0 "
      "after that, 1 when it cannot mount or an image is in use, 4 when an image cannot be "
      "opened or a parent is not given)");
  cmd->add_option("IMAGE", args->image, "image file or URL to mount")->required();
  // Positional arguments are filled in the order they are added, so this must stay after IMAGE.
  cmd->add_option("MOUNTPOINT", args->mountpoint,
                  "an existing directory (what it holds is hidden while mounted); not one of the "
                  "images")
      ->required();
  dsktool::add_parent_option(cmd, args->parents);
  dsktool::add_overlay_option(cmd, args->overlay);
  dsktool::add_force_share_option(cmd);
  cmd->add_flag("--writable", args->writable,
                "allow writes to disk.img, which go to IMAGE, or to the --overlay, never to a parent "
                "(default: read-only)");
  dsktool::add_deflate_option(cmd, args->deflate, kDeflateHelp);
  dsktool::add_write_compression_option(cmd, args->write_compression);
  cmd->callback([args] { run_mount(*args); });
}

}  // namespace

// Call this before the command line is parsed; it opens nothing itself.
void register_serve_commands(CLI::App &app) {
  add_serve(app);
  add_mount(app);
}
