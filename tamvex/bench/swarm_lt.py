#!/usr/bin/python3
"""The baseline of swarm_bench: the same swarm download by libtorrent.

  swarm_lt.py seed FILE TORRENT COUNT
      makes TORRENT (1 MiB pieces) from FILE and seeds it from COUNT sessions
      on 127.0.0.1; prints "ports=P1,P2,..." once they listen, then serves
      until it is terminated (SIGTERM, SIGINT; SIGKILL does as well).
  swarm_lt.py leech TORRENT SAVE_DIR PORTS
      one session on 127.0.0.1 fetches the content from the seeders at the
      comma-separated PORTS and exits when it holds every piece; prints
      "seconds=S" (from adding the torrent to the last piece).

uTP, DHT, local discovery and port mapping are off: TCP between local
sessions only, as the Tamvex side of the benchmark uses.
"""
import os
import signal
import sys
import time

import libtorrent as lt

PIECE_LENGTH = 1 << 20


def settings():
    return {
        "listen_interfaces": "127.0.0.1:0",
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        # All peers share 127.0.0.1: without this they collapse into one.
        "allow_multiple_connections_per_ip": True,
        "alert_mask": lt.alert.category_t.status_notification | lt.alert.category_t.error_notification,
    }


def make_torrent(path, out):
    storage = lt.file_storage()
    lt.add_files(storage, path)
    maker = lt.create_torrent(storage, PIECE_LENGTH)
    lt.set_piece_hashes(maker, os.path.dirname(os.path.abspath(path)))
    with open(out, "wb") as f:
        f.write(lt.bencode(maker.generate()))


def seed(path, torrent, count):
    # Blocked before the sessions start their threads, so that only the
    # wait below takes these signals.
    stops = {signal.SIGTERM, signal.SIGINT}
    signal.pthread_sigmask(signal.SIG_BLOCK, stops)
    make_torrent(path, torrent)
    info = lt.torrent_info(torrent)
    sessions = []
    for _ in range(count):
        s = lt.session(settings())
        params = lt.add_torrent_params()
        params.ti = info
        params.save_path = os.path.dirname(os.path.abspath(path))
        # The file is known to be whole: no check before serving.
        params.flags |= lt.torrent_flags.seed_mode
        s.add_torrent(params)
        sessions.append(s)
    ports = []
    for s in sessions:
        for _ in range(500):
            if s.listen_port() != 0:
                break
            time.sleep(0.01)
        ports.append(s.listen_port())
    print("ports=" + ",".join(str(p) for p in ports), flush=True)
    signal.sigwait(stops)


def leech(torrent, save, ports):
    s = lt.session(settings())
    params = lt.add_torrent_params()
    params.ti = lt.torrent_info(torrent)
    params.save_path = save
    start = time.monotonic()
    handle = s.add_torrent(params)
    for port in ports:
        handle.connect_peer(("127.0.0.1", port))
    while True:
        s.wait_for_alert(100)
        for alert in s.pop_alerts():
            if isinstance(alert, lt.torrent_error_alert):
                print("error=" + alert.message(), file=sys.stderr, flush=True)
                return 1
        status = handle.status()
        if status.is_seeding or status.state == lt.torrent_status.seeding:
            break
    print("seconds=%.3f" % (time.monotonic() - start), flush=True)
    return 0


def main(argv):
    if len(argv) == 5 and argv[1] == "seed":
        seed(argv[2], argv[3], int(argv[4]))
        return 0
    if len(argv) == 5 and argv[1] == "leech":
        return leech(argv[2], argv[3], [int(p) for p in argv[4].split(",") if p])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
