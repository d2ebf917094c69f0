#!/usr/bin/env python3
"""Plays the benchmark movies with the library and with the peers, side by
side and interleaved, and prints tables of ratios measured in this run: the
players' table, and the host application's view of its event loop with, at
the largest sizes, the player against mpv and against decoding alone.

    compare.py BUILD_DIR MOVIE_DIR OUT_DIR [--reps N] [--host-only]

Runs on $DISPLAY; the X server's process id comes from $XVFB_PID, so its CPU
counts too. Each playback is a process of its own; its CPU and peak memory
are the kernel's accounting of it and of the children it reaped (our audio
process), read with wait4. Writes OUT_DIR/runs.csv, OUT_DIR/ticks-*.txt,
OUT_DIR/summary.csv, OUT_DIR/ticks.png and OUT_DIR/host-runs.csv.
"""
import argparse
import csv
import json
import os
import re
import statistics
import subprocess
import sys
import time

SIZES = ["360p", "720p", "1080p"]
HOST_SIZES = ["360p", "720p", "1080p", "1080p60", "2160p"]
PEER_SIZES = ["1080p", "1080p60", "2160p"]
PAGE = os.sysconf("SC_CLK_TCK")
MPV = ["mpv", "--no-config", "--vo=x11", "--ao=null"]


def cpu_of(pid):
    """User plus system seconds of a running process, from /proc."""
    if not pid:
        return 0.0
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / PAGE


def machine_cpu():
    """Busy and total CPU seconds of the whole machine (all cores) so far, from /proc/stat."""
    with open("/proc/stat") as f:
        ticks = [int(x) for x in f.readline().split()[1:8]]
    return (sum(ticks) - ticks[3] - ticks[4]) / PAGE, sum(ticks) / PAGE


def run(cmd, env=None, with_stderr=False):
    """Runs cmd to its end; its wall time, CPU (with reaped children), peak
    memory in MB, the X server's CPU meanwhile, and its standard output (with
    its standard error after with_stderr)."""
    xvfb = int(os.environ.get("XVFB_PID", "0"))
    x0 = cpu_of(xvfb)
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT if with_stderr else subprocess.DEVNULL, env=env)
    out = proc.stdout.read().decode(errors="replace")
    _, status, ru = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    wall = time.monotonic() - t0
    return {
        "wall": wall,
        "cpu": ru.ru_utime + ru.ru_stime,
        "xcpu": cpu_of(xvfb) - x0,
        "rss_mb": ru.ru_maxrss / 1024.0,
        "status": proc.returncode,
        "out": out,
    }


def frames_and_rate(movie):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                          "stream=nb_read_packets,avg_frame_rate", "-of", "json", movie],
                         capture_output=True, text=True, check=True).stdout
    s = json.loads(out)["streams"][0]
    num, den = s["avg_frame_rate"].split("/")
    return int(s["nb_read_packets"]), float(num) / float(den)


def calls_table(calls_json, movie_dir, reps):
    """Frame reads against the ffmpeg tool decoding to the same pixel layout on
    one thread, and the open-to-first-frame of a long movie against a short one."""
    with open(calls_json) as f:
        bench = {b["name"]: b for b in json.load(f)["benchmarks"] if b.get("run_type", "iteration") == "iteration"}
    print()
    print("| movie | frame read ms (ours) | ffmpeg -threads 1 to 0bgr, ms per frame | ours / ffmpeg |")
    print("|---|---|---|---|")
    for name in SIZES + ["mpeg1"]:
        ours = bench.get(f"ReadFrame/{name}")
        if not ours:
            continue
        movie = os.path.join(movie_dir, f"{name}.mpg" if name == "mpeg1" else f"{name}.mp4")
        frames, _ = frames_and_rate(movie)
        cpu = median([run(["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", movie, "-an", "-pix_fmt",
                           "0bgr", "-f", "null", "-"])["cpu"] for _ in range(reps)]) * 1000.0 / frames
        per_frame = ours["cpu_time"]  # ms: the benchmark's unit
        print(f"| {name} | {per_frame:.2f} | {cpu:.2f} | {per_frame / cpu:.2f} |")
    short, long_ = bench.get("OpenToFirstFrame/720p"), bench.get("OpenToFirstFrame/2h")
    if short and long_:
        print()
        print(f"Open to first frame: 10 s 720p {short['real_time']:.1f} ms, 2-hour 720p {long_['real_time']:.1f} ms, "
              f"ratio {long_['real_time'] / short['real_time']:.2f}")
    sound_short, sound_long = bench.get("FirstSoundLookup/720p"), bench.get("FirstSoundLookup/2h")
    if sound_short and sound_long:
        print(f"First sound lookup (first play): 10 s {sound_short['real_time']:.1f} ms, "
              f"2-hour {sound_long['real_time']:.1f} ms")


def median(values):
    return statistics.median(values) if values else float("nan")


def pick(rows, key, **match):
    """The values of key in the rows that match, in run order."""
    return [r[key] for r in rows if key in r and all(r[k] == v for k, v in match.items())]


def paired_ratio(a, b):
    """Median of the run-by-run ratios a / b (runs paired by repetition)."""
    return median([x / y for x, y in zip(a, b) if y])


def own_figures(result):
    """play_movie's own JSON line, the last of its output."""
    lines = result["out"].strip().splitlines()
    return json.loads(lines[-1]) if lines else {}


def write_csv(path, rows):
    fields = list(dict.fromkeys(k for r in rows for k in r))
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=fields)
        w.writeheader()
        w.writerows(rows)


def host_table(play, movie_dir, out, reps):
    """The view of an application that hosts a player: its own 10 ms timer and
    the event loop's dispatches while the player plays, from play_movie --host.
    At the largest sizes, in the same repetition, the player without the host's
    timer (which costs CPU of its own) against mpv, and the decoding alone
    (ffmpeg -threads 1, no conversion): CPU, peak memory, skipped frames."""
    rows = []
    busy0, total0 = machine_cpu()
    load0 = os.getloadavg()[0]
    for rep in range(reps):
        for size in HOST_SIZES:
            movie = os.path.join(movie_dir, f"{size}.mp4")
            cmds = {"host": [play, "--player", "--host", movie]}
            if size in PEER_SIZES:
                cmds["ours"] = [play, "--player", movie]
                cmds["mpv"] = MPV + ["--msg-level=all=no,statusline=status",
                                     "--term-status-msg=frame-drop-count ${frame-drop-count}", movie]
                cmds["decode"] = ["ffmpeg", "-nostdin", "-v", "error", "-threads", "1", "-i", movie, "-an", "-f",
                                  "null", "-"]
            for name, cmd in cmds.items():
                r = run(cmd, with_stderr=name == "mpv")
                row = {"size": size, "rep": rep, "player": name, "wall_s": r["wall"], "cpu_s": r["cpu"],
                       "xvfb_cpu_s": r["xcpu"], "total_cpu_s": r["cpu"] + r["xcpu"], "peak_mb": r["rss_mb"],
                       "status": r["status"]}
                if name in ("host", "ours"):
                    row.update(own_figures(r))
                elif name == "mpv":
                    drops = re.findall(r"frame-drop-count (\d+)", r["out"])
                    row["skipped"] = int(drops[-1]) if drops else float("nan")
                rows.append(row)
                print(f"  host  {size:7} #{rep} {name:6} wall {r['wall']:.2f} s  cpu {r['cpu']:.2f}+"
                      f"{r['xcpu']:.2f} s  peak {r['rss_mb']:.0f} MB", file=sys.stderr, flush=True)
    write_csv(os.path.join(out, "host-runs.csv"), rows)
    busy1, total1 = machine_cpu()
    measured = sum(r["total_cpu_s"] for r in rows)

    def late(prefix, **match):
        return " / ".join(f"{median(pick(rows, f'{prefix}_late_{k}_ms', player='host', **match)):.1f}"
                          for k in ("median", "p99", "max"))

    print()
    print(f"Machine over these runs: {os.cpu_count()} cores, {100 * (busy1 - busy0) / (total1 - total0):.0f} % busy, "
          f"{100 * (busy1 - busy0 - measured) / (total1 - total0):.0f} % of it other processes than the ones measured;"
          f" load average (1 min) {load0:.1f} at the start, {os.getloadavg()[0]:.1f} at the end.")
    print()
    print("Host application, a 10 ms Xt timer of its own (medians of the repetitions):")
    print()
    print("| movie | play() holds the loop (ms) | longest dispatch of the library's work, ms (its CPU) |"
          " host timer lateness median / p99 / max (ms) | host timer firings per second |")
    print("|---|---|---|---|---|")
    print(f"| loaded, still (all) | – | {median(pick(rows, 'idle_longest_dispatch_ms', player='host')):.1f} | "
          f"{late('idle')} | {median(pick(rows, 'idle_fires_per_s', player='host')):.0f} |")
    for size in HOST_SIZES:
        def host(key):
            return pick(rows, key, player="host", size=size)
        # The median run's longest dispatch, with that dispatch's CPU.
        longest = sorted(zip(host("longest_dispatch_ms"), host("longest_dispatch_cpu_ms")))
        ms, cpu = longest[(len(longest) - 1) // 2] if longest else (float("nan"), float("nan"))
        print(f"| {size} | {median(host('play_ms')):.1f} | {ms:.1f} ({cpu:.1f}) | {late('host', size=size)} | "
              f"{median(host('host_fires_per_s')):.0f} |")

    print()
    print("| movie | skipped (ours, each run) | dropped (mpv, each run) | played / (N/rate) | CPU ours / mpv |"
          " peak mem ours / mpv | own CPU / decoding alone: ours, mpv | CPU s: ours, mpv, decoding alone |")
    print("|---|---|---|---|---|---|---|---|")
    for size in PEER_SIZES:
        def of(player, key):
            return pick(rows, key, player=player, size=size)
        played = median([p / n for p, n in zip(of("ours", "played_ms"), of("ours", "nominal_ms"))])
        print(f"| {size} | {', '.join(str(x) for x in of('ours', 'skipped'))} | "
              f"{', '.join(str(x) for x in of('mpv', 'skipped'))} | {played:.4f} | "
              f"{paired_ratio(of('ours', 'total_cpu_s'), of('mpv', 'total_cpu_s')):.2f} | "
              f"{paired_ratio(of('ours', 'peak_mb'), of('mpv', 'peak_mb')):.2f} | "
              f"{paired_ratio(of('ours', 'cpu_s'), of('decode', 'cpu_s')):.2f}, "
              f"{paired_ratio(of('mpv', 'cpu_s'), of('decode', 'cpu_s')):.2f} | "
              f"{median(of('ours', 'total_cpu_s')):.2f}, {median(of('mpv', 'total_cpu_s')):.2f}, "
              f"{median(of('decode', 'cpu_s')):.2f} |")


def players_table(args, play):
    """The players' table: ours, mpv and ffplay interleaved, idle and beside a
    busy process, with the per-call table and the plot of tick errors."""
    sdl_env = dict(os.environ, SDL_AUDIODRIVER="dummy")
    players = {
        "ours": lambda m, ticks: ([play, "--player", "--ticks", ticks, m], None),
        "mpv": lambda m, ticks: (MPV + ["--really-quiet", m], None),
        "ffplay": lambda m, ticks: (["ffplay", "-autoexit", "-loglevel", "quiet", m], sdl_env),
    }

    rows = []
    ticks_by_size = {}
    for load in ["idle", "busy"]:
        hog = subprocess.Popen(["sh", "-c", "while :; do :; done"]) if load == "busy" else None
        try:
            for size in SIZES:
                movie = os.path.join(args.movies, f"{size}.mp4")
                frames, rate = frames_and_rate(movie)
                nominal = frames / rate
                for rep in range(args.reps):
                    for name, make in players.items():
                        ticks = os.path.join(args.out, f"ticks-{size}-{load}-{rep}.txt")
                        cmd, env = make(movie, ticks)
                        r = run(cmd, env)
                        row = {"load": load, "size": size, "rep": rep, "player": name, "nominal_s": nominal,
                               "wall_s": r["wall"], "cpu_s": r["cpu"], "xvfb_cpu_s": r["xcpu"],
                               "total_cpu_s": r["cpu"] + r["xcpu"], "peak_mb": r["rss_mb"], "status": r["status"]}
                        if name == "ours" and r["out"].strip():
                            own = own_figures(r)
                            row.update({"played_s": own["played_ms"] / 1000.0, "skipped": own["skipped"],
                                        "tick_median_ms": own["tick_median_ms"], "tick_p95_ms": own["tick_p95_ms"]})
                            if load == "idle":
                                with open(ticks) as f:
                                    ticks_by_size.setdefault(size, []).extend(float(x) for x in f)
                        rows.append(row)
                        print(f"  {load:4} {size:5} #{rep} {name:6} wall {r['wall']:.2f} s  cpu {r['cpu']:.2f}+"
                              f"{r['xcpu']:.2f} s  peak {r['rss_mb']:.0f} MB", file=sys.stderr, flush=True)
        finally:
            if hog:
                hog.kill()
                hog.wait()

    write_csv(os.path.join(args.out, "runs.csv"), rows)

    def of(load, size, player, key):
        return pick(rows, key, load=load, size=size, player=player)

    def ratio(load, size, key, peer):
        return paired_ratio(of(load, size, "ours", key), of(load, size, peer, key))

    summary = []
    print()
    print("| size | load | played / (N/rate) | wall / (N/rate): ours, mpv, ffplay | tick error median, p95 (ms) |"
          " skipped | CPU ours/mpv | CPU ours/ffplay | peak mem ours/mpv | peak mem ours/ffplay |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for load in ["idle", "busy"]:
        for size in SIZES:
            nominal = of(load, size, "ours", "nominal_s")[0]
            line = {
                "size": size, "load": load,
                "played_ratio": median(of(load, size, "ours", "played_s")) / nominal,
                "wall_ours": median(of(load, size, "ours", "wall_s")) / nominal,
                "wall_mpv": median(of(load, size, "mpv", "wall_s")) / nominal,
                "wall_ffplay": median(of(load, size, "ffplay", "wall_s")) / nominal,
                "tick_median_ms": median(of(load, size, "ours", "tick_median_ms")),
                "tick_p95_ms": median(of(load, size, "ours", "tick_p95_ms")),
                "skipped": max(of(load, size, "ours", "skipped") or [0]),
                "cpu_vs_mpv": ratio(load, size, "total_cpu_s", "mpv"),
                "cpu_vs_ffplay": ratio(load, size, "total_cpu_s", "ffplay"),
                "mem_vs_mpv": ratio(load, size, "peak_mb", "mpv"),
                "mem_vs_ffplay": ratio(load, size, "peak_mb", "ffplay"),
            }
            summary.append(line)
            print(f"| {size} | {load} | {line['played_ratio']:.4f} | {line['wall_ours']:.3f}, {line['wall_mpv']:.3f}, "
                  f"{line['wall_ffplay']:.3f} | {line['tick_median_ms']:.1f}, {line['tick_p95_ms']:.1f} | "
                  f"{line['skipped']} | {line['cpu_vs_mpv']:.2f} | {line['cpu_vs_ffplay']:.2f} | "
                  f"{line['mem_vs_mpv']:.2f} | {line['mem_vs_ffplay']:.2f} |")
    write_csv(os.path.join(args.out, "summary.csv"), summary)

    if args.calls:
        calls_table(args.calls, args.movies, args.reps)

    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(7, 4))
        for size, errors in ticks_by_size.items():
            ax.plot(sorted(errors), [i / max(1, len(errors) - 1) for i in range(len(errors))], label=size)
        ax.set_xlabel("tick error: draw time less due time (ms)")
        ax.set_ylabel("share of frames")
        ax.set_title("Tick errors, idle, all repetitions")
        ax.grid(True, alpha=0.3)
        ax.legend()
        fig.tight_layout()
        fig.savefig(os.path.join(args.out, "ticks.png"), dpi=100)
    except ImportError:
        print("matplotlib is missing: no plot", file=sys.stderr)


def arguments():
    """The arguments of the comparisons: BUILD_DIR MOVIE_DIR OUT_DIR [--reps N]."""
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("movies")
    ap.add_argument("out")
    ap.add_argument("--reps", type=int, default=3)
    return ap


def main():
    ap = arguments()
    ap.add_argument("--calls", help="Google Benchmark JSON of movie_file_bench, for the per-call table")
    ap.add_argument("--host-only", action="store_true", help="only the host application's view")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    play = os.path.join(args.build, "bench", "play_movie")
    if not args.host_only:
        players_table(args, play)
    host_table(play, args.movies, args.out, args.reps)


if __name__ == "__main__":
    main()
