#!/usr/bin/env python3
"""Times exact seeks to key frames and to other frames, from the seek to the
picture on view, in our player (bench/seek) and in mpv, side by side in one
run, idle and while playing, and prints the medians, the 90th percentiles and
their ratios (ours / mpv), with the longest our event loop was held (by the
call or one dispatch until the picture is on view). On movies with a key
frame every 250 pictures, seeks 30, 120 and 240 pictures after a key frame,
and a drag: 30 seeks 40 ms apart while playing, timed from the last. Then
steps back: on the long 1080p movie, from 1, 60 and 200 pictures after a key
frame, 20 steps back one picture at a time, against mpv's frame-back-step.

    seek.py BUILD_DIR MOVIE_DIR OUT_DIR [--reps N] [--step]

--step runs the steps back alone.

Runs on $DISPLAY. Ours: bench/seek times seekFrame(n) to the draw of frame n
and XSync's return, inside the process. mpv (--vo=x11 --ao=null): the time
from writing {"command": ["seek", T, "absolute", "exact"]} to its JSON IPC
socket to reading its "playback-restart" event; T is the frame's time, and
the frame it shows is checked against it. Idle is mpv paused; playing loops
the file in both. A drag in mpv sends its seeks 40 ms apart and times the
last to the first "playback-restart" at its time. Writes OUT_DIR/seek-runs.csv.

Steps back: ours (bench/seek --step) seeks to the frame on the idle player,
then times each stepFrame(-1) to the draw of the picture before and XSync's
return, checking the frame on view; the first step decodes, the later ones
are copies of the pictures it kept until they run out (128 MB, 16 pictures at
1080p), when one decodes again. mpv, paused, seeks there exactly, then each
{"command": ["frame-back-step"]} is timed to its "playback-restart", and its
time-pos checked against the picture's time. The kept pictures' peak against
their budget ends the section; a peak over it fails the run. Writes
OUT_DIR/step-runs.csv.
"""
import json
import os
import random
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

from compare import arguments, frames_and_rate, write_csv

SIZES = ["720p", "1080p"]
STATES = ["idle", "playing"]
GAP_S = 0.3  # between two seeks, as bench/seek waits
# Frames after a key frame that the other targets are at, one per group of
# pictures in turn: the nearest, the middle and the last before the next key.
OFFSETS = [1, 15, 30, 45, 59]
# Long groups of pictures: a key frame every 250; the targets after the key
# frames 250 and 500.
LONG_KEYS = [250, 500]
LONG_OFFSETS = [30, 120, 240]
# A drag: seeks DRAG_GAP_S apart over this stretch of the long movies.
DRAG_SEEKS = 30
DRAG_GAP_S = 0.04
DRAG_FROM, DRAG_TO = 100, 700
# Steps back on the long 1080p movie, from these frames after the key frames
# LONG_KEYS: STEPS steps each, STEP_GAP_S apart, enough to pass the pictures
# kept at 1080p.
STEP_MOVIE = "seek-long-1080p.mp4"
STEP_OFFSETS = [1, 60, 200]
STEPS = 20
STEP_GAP_S = 0.1


def key_frames(movie, rate):
    """The key frames' numbers, from their presentation times."""
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-skip_frame", "nokey", "-show_entries",
                          "frame=pts_time", "-of", "json", movie], capture_output=True, text=True, check=True).stdout
    return [round(float(f["pts_time"]) * rate) for f in json.loads(out)["frames"]]


def targets(keys, count):
    """Key frames after the first, and as many other frames at OFFSETS in
    their groups, in one shuffled order (the same in every run)."""
    key = keys[1:]
    other = [min(k + OFFSETS[i % len(OFFSETS)], count - 1) for i, k in enumerate(keys[:len(key)])]
    other = [n for n in other if n not in keys]
    order = [(n, "key") for n in key] + [(n, "other") for n in other]
    random.Random(1).shuffle(order)
    return order


def long_targets(offsets=LONG_OFFSETS):
    """The frames at those offsets after LONG_KEYS, in one shuffled order."""
    order = [(k + d, f"+{d}") for k in LONG_KEYS for d in offsets]
    random.Random(1).shuffle(order)
    return order


def drag_targets():
    return [round(DRAG_FROM + (DRAG_TO - DRAG_FROM) * i / (DRAG_SEEKS - 1)) for i in range(DRAG_SEEKS)]


def ours(build, movie, order, playing, drag=False):
    """(time to the picture on view, longest hold) of each seek, or of the
    drag's last."""
    cmd = [os.path.join(build, "bench", "seek")] + (["--playing"] if playing else []) + (["--drag"] if drag else [])
    cmd += ["--gap", str(int((DRAG_GAP_S if drag else GAP_S) * 1000)), movie] + [str(n) for n, _ in order]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    seeks = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    times = []
    for s in seeks:
        if s["draw_ms"] < 0:
            sys.exit(f"ours: frame {s['frame']} of {movie} never drawn")
        if not playing and s["shown"] != s["frame"]:
            sys.exit(f"ours: frame {s['shown']} on view after seeking to {s['frame']}")
        times.append((s["view_ms"], s["hold_ms"]))
    return times


class Mpv:
    """mpv on the file, driven through its JSON IPC socket."""

    def __init__(self, movie, playing):
        self.dir = tempfile.mkdtemp()
        path = os.path.join(self.dir, "ipc")
        cmd = ["mpv", "--no-config", "--vo=x11", "--ao=null", "--hr-seek=yes", "--keep-open=always",
               "--really-quiet", f"--input-ipc-server={path}", "--loop-file=inf" if playing else "--pause", movie]
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(path):
            if time.monotonic() > deadline or self.proc.poll() is not None:
                sys.exit("mpv: no IPC socket")
            time.sleep(0.02)
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.connect(path)
        self.buffer = b""
        self.request = 0

    def message(self, timeout=20):
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            self.sock.settimeout(max(deadline - time.monotonic(), 0.001))
            chunk = self.sock.recv(65536)
            if not chunk:
                sys.exit("mpv: the IPC socket closed")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def send(self, command):
        self.request += 1
        self.sock.sendall(json.dumps({"command": command, "request_id": self.request}).encode() + b"\n")
        return self.request

    def drain(self):
        """Drops what mpv has said so far (a loop's restart, say)."""
        self.sock.setblocking(False)
        try:
            while self.sock.recv(65536):
                pass
        except BlockingIOError:
            pass
        self.buffer = b""

    def await_event(self, name):
        while self.message().get("event") != name:
            pass

    def get(self, prop):
        request = self.send(["get_property", prop])
        while True:
            m = self.message()
            if m.get("request_id") == request:
                return m.get("data")

    def close(self):
        self.send(["quit"])
        self.proc.wait(timeout=20)
        self.sock.close()
        shutil.rmtree(self.dir)


def mpv_seeks(movie, order, rate, playing):
    mpv = Mpv(movie, playing)
    mpv.await_event("playback-restart")  # the file loaded, its first picture on view
    time.sleep(GAP_S)
    times = []
    for n, _ in order:
        t = n / rate
        mpv.drain()
        start = time.monotonic()
        mpv.send(["seek", t, "absolute", "exact"])
        mpv.await_event("playback-restart")
        times.append(((time.monotonic() - start) * 1000.0, None))
        pos = mpv.get("time-pos")
        if pos is None or pos < t - 0.5 / rate or (not playing and pos > t + 0.5 / rate):
            sys.exit(f"mpv: at {pos} s after seeking to {t:.3f} s")
        time.sleep(GAP_S)
    mpv.close()
    return times


def mpv_drag(movie, targets, rate):
    """The drag's last seek, to the first restart at its time."""
    mpv = Mpv(movie, True)
    mpv.await_event("playback-restart")
    time.sleep(GAP_S)
    for n in targets[:-1]:
        mpv.send(["seek", n / rate, "absolute", "exact"])
        time.sleep(DRAG_GAP_S)
    t = targets[-1] / rate
    mpv.drain()
    start = time.monotonic()
    mpv.send(["seek", t, "absolute", "exact"])
    while True:
        mpv.await_event("playback-restart")
        elapsed = (time.monotonic() - start) * 1000.0
        pos = mpv.get("time-pos")
        if pos is not None and t - 0.5 / rate <= pos < t + 0.5:
            break
    mpv.close()
    return [(elapsed, None)]


def ours_steps(build, movie, order):
    """The steps back from each target in order: (time to the picture on
    view, longest hold, whether it decoded); and the kept pictures' peak
    bytes and budget."""
    cmd = [os.path.join(build, "bench", "seek"), "--step", "--steps", str(STEPS), "--gap",
           str(int(STEP_GAP_S * 1000)), movie] + [str(n) for n, _ in order]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    lines = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    steps = [s for s in lines if "step" in s]
    if len(steps) != len(order) * STEPS:
        sys.exit(f"ours: {len(steps)} steps back, not {len(order) * STEPS}")
    for s in steps:
        if s["draw_ms"] < 0 or s["shown"] != s["frame"]:
            sys.exit(f"ours: frame {s['shown']} on view after stepping back to {s['frame']}")
    peak = lines[-1]
    return [(s["view_ms"], s["hold_ms"], not s["at_once"]) for s in steps], peak["kept_peak_bytes"], \
        peak["kept_budget_bytes"]


def mpv_steps(movie, order, rate):
    """mpv's steps back from each target, paused after an exact seek there."""
    mpv = Mpv(movie, False)
    mpv.await_event("playback-restart")
    time.sleep(GAP_S)
    times = []
    for n, _ in order:
        mpv.drain()
        mpv.send(["seek", n / rate, "absolute", "exact"])
        mpv.await_event("playback-restart")
        time.sleep(STEP_GAP_S)
        for i in range(1, STEPS + 1):
            t = (n - i) / rate
            mpv.drain()
            start = time.monotonic()
            mpv.send(["frame-back-step"])
            mpv.await_event("playback-restart")
            times.append(((time.monotonic() - start) * 1000.0, None, None))
            pos = mpv.get("time-pos")
            if pos is None or abs(pos - t) > 0.5 / rate:
                sys.exit(f"mpv: at {pos} s after stepping back to {t:.3f} s")
            time.sleep(STEP_GAP_S)
    mpv.close()
    return times


def step_rows(args, have_mpv, movie):
    """One repetition of the steps back, ours and mpv's, as rows; and our peak
    and budget of kept bytes."""
    order = long_targets(STEP_OFFSETS)
    _, rate = frames_and_rate(movie)
    runs = {"ours": ours_steps(args.build, movie, order)}
    peak, budget = runs["ours"][1:]
    runs["ours"] = runs["ours"][0]
    if have_mpv:
        runs["mpv"] = mpv_steps(movie, order, rate)
    rows = []
    for player, times in runs.items():
        steps = [(n, kind, i) for n, kind in order for i in range(1, STEPS + 1)]
        rows += [{"movie": movie, "player": player, "from": n, "kind": kind, "step": i, "ms": ms, "hold_ms": hold,
                  "decoded": decoded} for (n, kind, i), (ms, hold, decoded) in zip(steps, times)]
    print(f"  steps back {os.path.basename(movie):20} " + "  ".join(
        f"{p} median {statistics.median(t[0] for t in times):.1f} ms" for p, times in runs.items()),
        file=sys.stderr, flush=True)
    return rows, peak, budget


def step_table(rows, peak, budget, reps, load):
    """The steps back by their distance from the key frame, and the kept
    pictures' peak against the budget."""
    print()
    print(f"Steps back at 1080p ({STEP_MOVIE}, key every 250), to the picture on view, ms ({reps} repetitions of "
          f"{STEPS} steps back from each of {len(LONG_KEYS)} frames a row; {os.cpu_count()} cores, load average "
          f"(1 min) {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end). First step: medians. Later: "
          f"steps 2 to {STEPS}; not kept: those of ours that decoded again (the pictures kept ran out or the step "
          f"left the group), beside mpv's same steps. Hold: the longest our event loop was held by a step.")
    print()
    print("| step back from | first step ours / mpv | later steps ours median, p90 | mpv median, p90 | ratio "
          "| later, not kept: steps, ours / mpv median | later, kept: steps, ours max | hold max |")
    print("|---|---|---|---|---|---|---|---|")
    for d in STEP_OFFSETS:
        def of(player, pick):
            return [r for r in rows if r["kind"] == f"+{d}" and r["player"] == player and pick(r)]

        def ms(rs):
            return [r["ms"] for r in rs]
        first, later = (lambda r: r["step"] == 1), (lambda r: r["step"] > 1)
        mine, peer = of("ours", later), of("mpv", later)
        again = [(r["from"], r["step"]) for r in mine if r["decoded"]]
        peer_again = [r for r in peer if (r["from"], r["step"]) in again]
        kept = [r for r in mine if not r["decoded"]]
        line = f"| key + {d} | {statistics.median(ms(of('ours', first))):.1f} / "
        line += f"{statistics.median(ms(of('mpv', first))):.1f} | " if peer else "– | "
        line += f"{statistics.median(ms(mine)):.1f}, {percentile(ms(mine), 0.9):.1f} | "
        if peer:
            line += f"{statistics.median(ms(peer)):.1f}, {percentile(ms(peer), 0.9):.1f} | " \
                    f"{statistics.median(ms(mine)) / statistics.median(ms(peer)):.3f} | "
        else:
            line += "– | – | "
        line += f"{len(again)}, " + (f"{statistics.median(ms([r for r in mine if r['decoded']])):.1f}" if again
                                     else "–")
        line += f" / {statistics.median(ms(peer_again)):.1f} | " if peer_again else " / – | "
        line += f"{len(kept)}, {max(ms(kept)):.1f} | " if kept else "0, – | "
        line += f"{max(r['hold_ms'] for r in of('ours', lambda r: True)):.1f} |"
        print(line)
    print()
    verdict = "within" if peak <= budget else "OVER"
    print(f"Kept pictures: peak {peak} bytes ({peak / 2**20:.1f} MiB), budget {budget} bytes "
          f"({budget / 2**20:.1f} MiB): {verdict} the budget.")
    if peak > budget:
        sys.exit("the kept pictures exceeded their budget")


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


def run(args, have_mpv, movie, kind_of, state, build_runs, mpv_runs):
    """Ours and mpv's, one after the other, as rows."""
    runs = {"ours": build_runs()}
    if have_mpv:
        runs["mpv"] = mpv_runs()
    rows = []
    for player, times in runs.items():
        rows += [{"movie": movie, "state": state, "player": player, "frame": n, "kind": kind, "ms": ms, "hold_ms": hold}
                 for (n, kind), (ms, hold) in zip(kind_of, times)]
    print(f"  seek {os.path.basename(movie):20} {state:7} " + "  ".join(
        f"{p} median {statistics.median(t[0] for t in times):.1f} ms" for p, times in runs.items()),
        file=sys.stderr, flush=True)
    return rows


def seek_section(args, have_mpv):
    """The seeks: their runs and table."""
    load = os.getloadavg()[0]
    rows = []
    for rep in range(args.reps):
        for size in SIZES:
            movie = os.path.join(args.movies, f"seek-{size}.mp4")
            count, rate = frames_and_rate(movie)
            order = targets(key_frames(movie, rate), count)
            for state in STATES:
                playing = state == "playing"
                rows += run(args, have_mpv, movie, order, state, lambda: ours(args.build, movie, order, playing),
                            lambda: mpv_seeks(movie, order, rate, playing))
        for size in SIZES:
            movie = os.path.join(args.movies, f"seek-long-{size}.mp4")
            count, rate = frames_and_rate(movie)
            order = long_targets()
            for state in STATES:
                playing = state == "playing"
                rows += run(args, have_mpv, movie, order, state, lambda: ours(args.build, movie, order, playing),
                            lambda: mpv_seeks(movie, order, rate, playing))
            drag = drag_targets()
            last = [(drag[-1], "drag")]
            rows += run(args, have_mpv, movie, last, "playing",
                        lambda: ours(args.build, movie, [(n, "drag") for n in drag], True, drag=True),
                        lambda: mpv_drag(movie, drag, rate))
    os.makedirs(args.out, exist_ok=True)
    write_csv(os.path.join(args.out, "seek-runs.csv"), rows)

    print()
    print(f"Seek to the picture on view, ms ({args.reps} repetitions of each target; {os.cpu_count()} cores, load "
          f"average (1 min) {load:.1f} at the start, {os.getloadavg()[0]:.1f} at the end). Hold: the longest our "
          f"event loop was held by the call or one dispatch until then.")
    print()
    print("| movie | state | seek to | seeks | ours median, p90 | mpv median, p90 | ours / mpv: median, p90 "
          "| hold median, max |")
    print("|---|---|---|---|---|---|---|---|")
    groups = [(f"seek-{size}.mp4", f"{size}, key every 60", state, kind, name) for size in SIZES for state in STATES
              for kind, name in [("key", "key frames"), ("other", "other frames")]]
    groups += [(f"seek-long-{size}.mp4", f"{size}, key every 250", state, f"+{d}", f"key + {d}") for size in SIZES
               for state in STATES for d in LONG_OFFSETS]
    groups += [(f"seek-long-{size}.mp4", f"{size}, key every 250", "playing", "drag",
                f"drag: {DRAG_SEEKS} seeks {int(DRAG_GAP_S * 1000)} ms apart, the last") for size in SIZES]
    for file, movie, state, kind, name in groups:
        def of(player, field="ms"):
            return [r[field] for r in rows if (os.path.basename(r["movie"]), r["state"], r["kind"], r["player"]) ==
                    (file, state, kind, player)]
        mine = of("ours")
        peer = of("mpv")
        holds = of("ours", "hold_ms")
        line = f"| {movie} | {state} | {name} | {len(mine)} | {statistics.median(mine):.1f}, " \
               f"{percentile(mine, 0.9):.1f} | "
        if peer:
            line += f"{statistics.median(peer):.1f}, {percentile(peer, 0.9):.1f} | " \
                    f"{statistics.median(mine) / statistics.median(peer):.2f}, " \
                    f"{percentile(mine, 0.9) / percentile(peer, 0.9):.2f} |"
        else:
            line += "– | – |"
        line += f" {statistics.median(holds):.1f}, {max(holds):.1f} |"
        print(line)


def step_section(args, have_mpv):
    """The steps back: their runs and table."""
    load = os.getloadavg()[0]
    movie = os.path.join(args.movies, STEP_MOVIE)
    rows, peak, budget = [], 0, 0
    for rep in range(args.reps):
        more, rep_peak, budget = step_rows(args, have_mpv, movie)
        rows += more
        peak = max(peak, rep_peak)
    os.makedirs(args.out, exist_ok=True)
    write_csv(os.path.join(args.out, "step-runs.csv"), rows)
    step_table(rows, peak, budget, args.reps, load)


def main():
    ap = arguments()
    ap.add_argument("--step", action="store_true", help="only the steps back")
    args = ap.parse_args()
    have_mpv = shutil.which("mpv") is not None
    if not have_mpv:
        print("mpv is not installed: our figures only, no ratios")
    if not args.step:
        seek_section(args, have_mpv)
    step_section(args, have_mpv)


if __name__ == "__main__":
    main()
