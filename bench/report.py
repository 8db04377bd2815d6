#!/usr/bin/env python3
"""The benchmarks' JSON as a table of figures against their limits and targets; with --plots DIR, the
plots of docs/performance.md drawn into DIR (matplotlib is needed only for those)."""
import argparse
import json
import os
import sys

MIB = 1 << 20


def parse_name(name):
    """'SplitRead/paced:1/bytes:16777216/iterations:4/manual_time' -> ('SplitRead', {'paced': 1, ...})."""
    parts = name.split("/")
    words, args = [], {}
    for part in parts:
        if ":" in part:
            key, value = part.split(":", 1)
            if key != "iterations":
                args[key] = int(value)
        elif part != "manual_time":
            words.append(part)
    return "/".join(words), args


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = []
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        base, args = parse_name(b["name"])
        runs.append({"base": base, "args": args, "error": b.get("error_message"), **b})
    return data["context"], runs


def size_text(size):
    return f"{size / MIB:g} MiB" if size % MIB == 0 else f"{size / MIB:.2f} MiB"


def describe(run):
    """What the row measures, in words."""
    base, args = run["base"], run["args"]
    paced = "paced" if args.get("paced") else "unpaced"
    if base == "RequestOverhead":
        return "no-operation request, ns"
    if base in ("SplitRead", "SingleRead"):
        kind = "split read" if base == "SplitRead" else "single read"
        return f"{kind} {size_text(args['bytes'])}, {paced}, MB/s"
    if base == "IsoOneShot":
        return f"isochronous one-shot, {paced}, MB/s"
    if base == "IsoStream/paced":
        return "isochronous stream, paced, MB/s"
    if base == "Scale":
        return f"split reads on {args['cameras']} camera(s) at once, MB/s"
    if base.startswith("Fifo/"):
        style = "split read" if base.endswith("split") else "one read at a time"
        return f"sensor FIFO, {style}, sensor at {args['rate_permille'] / 1000:g} of the link: bytes received"
    return run["name"]


def limit_name(run):
    base, args = run["base"], run["args"]
    if base == "RequestOverhead":
        return "null device"
    if base in ("SplitRead", "SingleRead", "IsoOneShot") and not args.get("paced"):
        return "memcpy"
    if base in ("SplitRead", "SingleRead"):
        return "53.248 MB/s"
    if base.startswith("Iso"):
        return "8.192 MB/s"
    if base == "Scale":
        return "memcpy"
    return "frame bytes"


def target(run):
    """(text, met) for the rows the targets speak of; None elsewhere."""
    base, args, c = run["base"], run["args"], run
    if base == "SplitRead" and not args.get("paced") and args["bytes"] == 16 * MIB:
        return "ratio >= 0.7", c["ratio"] >= 0.7
    if base == "SplitRead" and args.get("paced"):
        return "ratio >= 0.97", c["ratio"] >= 0.97
    if base == "IsoStream/paced":
        seconds = c.get("stream_seconds", 0)
        return (f"full rate, no drop over {seconds:.0f} s",
                c["ratio"] >= 0.99 and c.get("dropped", 1) == 0 and c.get("errors", 1) == 0)
    if base == "Fifo/split" and args["rate_permille"] == 950:
        return "nothing lost", c.get("lost_bytes", 1) == 0
    if base == "RequestOverhead":
        return "ratio <= 2", c["ratio"] <= 2
    return None


def number(value):
    if value >= 100:
        return f"{value:,.0f}"
    return f"{value:.3g}"


def extra(run):
    """The counters beside the figure that the reader needs."""
    c, base = run, run["base"]
    parts = []
    if "cpu_ms_per_MB" in c:
        parts.append(f"CPU {c['cpu_ms_per_MB']:.3g} ms/MB")
    if base == "IsoStream/paced":
        parts.append(f"{c['packets']:.0f} packets, {c['dropped']:.0f} dropped, {c['errors']:.0f} failed, "
                     f"{c['stream_seconds']:.1f} s of stream time")
    if base == "Scale":
        parts.append(f"memcpy CPU {c['memcpy_cpu_ms_per_MB']:.3g} ms/MB; "
                     f"{c['allocations_per_request']:.0f} allocations/request, no-op {c['noop_cpu_ns']:.0f} ns CPU")
    if base.startswith("Fifo/"):
        parts.append(f"lost {c['lost_bytes']:.0f} B ({100 * c['lost_fraction']:.2f} %), "
                     f"idle {c['idle_microframes']:.0f} of {c['microframes']:.0f} microframes")
    return "; ".join(parts)


def table(context, runs):
    load = os.getloadavg()[0]
    lines = [f"Machine: {context.get('cpu', '?')}, {context.get('cores', '?')} cores; "
             f"load {float(context.get('load_at_start', 0)):.2f} at the start, {load:.2f} at the end; "
             f"{context.get('date', '')}"]
    if context.get("brief") == "yes":
        lines.append("Brief run (--brief): shortened, not the figures of record.")
    header = ("figure", "value", "limit", "ratio", "target", "")
    rows = []
    for run in runs:
        if run["error"]:
            rows.append((describe(run), "failed", "", "", "", run["error"]))
            continue
        t = target(run)
        verdict = ("met" if t[1] else "MISSED") if t else ""
        rows.append((describe(run), number(run["figure"]), f"{number(run['limit'])} ({limit_name(run)})",
                     f"{run['ratio']:.3f}", f"{t[0]} {verdict}" if t else "", extra(run)))
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(5)]
    for row in [header] + rows:
        cells = [str(row[i]).ljust(widths[i]) for i in range(5)] + [row[5]]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines)


def plots(runs, directory):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    ok = [r for r in runs if not r["error"]]
    os.makedirs(directory, exist_ok=True)

    # Throughput against transfer size.
    fig, (unpaced, paced) = plt.subplots(1, 2, figsize=(11, 4.2))
    for base, marker in (("SplitRead", "o"), ("SingleRead", "s")):
        for axis, flag in ((unpaced, 0), (paced, 1)):
            points = sorted((r["args"]["bytes"] / MIB, r["figure"]) for r in ok
                            if r["base"] == base and r["args"].get("paced") == flag)
            if points:
                axis.plot(*zip(*points), marker=marker, label=base.replace("Read", " read").lower())
    memcpy = sorted((r["args"]["bytes"] / MIB, r["limit"]) for r in ok
                    if r["base"] == "SplitRead" and not r["args"].get("paced"))
    if memcpy:
        unpaced.plot(*zip(*memcpy), linestyle="--", color="grey", label="memcpy of the same bytes")
    paced.axhline(53.248, linestyle="--", color="grey", label="53.248 MB/s (high-speed bulk)")
    for axis, title in ((unpaced, "unpaced: against the machine"), (paced, "paced: against the link")):
        axis.set_xscale("log", base=2)
        axis.set_xlabel("transfer size (MiB)")
        axis.set_ylabel("MB/s")
        axis.set_title(title)
        axis.legend()
        axis.grid(alpha=0.3)
    paced.set_ylim(0, 60)
    fig.tight_layout()
    fig.savefig(os.path.join(directory, "throughput-by-size.png"), dpi=100)
    plt.close(fig)

    # Against cameras.
    scale = sorted((r["args"]["cameras"], r) for r in ok if r["base"] == "Scale")
    if scale:
        fig, (rate, cost) = plt.subplots(1, 2, figsize=(11, 4.2))
        cameras = [c for c, _ in scale]
        rate.plot(cameras, [r["figure"] for _, r in scale], marker="o", label="split reads, every camera together")
        rate.plot(cameras, [r["limit"] for _, r in scale], linestyle="--", color="grey",
                  label="memcpy of every camera's frame on as many cores")
        rate.set_ylabel("MB/s")
        rate.set_title("aggregate throughput")
        cost.plot(cameras, [r["cpu_ms_per_MB"] for _, r in scale], marker="o", label="split reads")
        cost.plot(cameras, [r["memcpy_cpu_ms_per_MB"] for _, r in scale], linestyle="--", color="grey",
                  label="memcpy of the same bytes on as many cores")
        cost.set_ylabel("CPU ms per MB")
        cost.set_ylim(bottom=0)
        cost.set_title("cost per byte")
        for axis in (rate, cost):
            axis.set_xscale("log", base=2)
            axis.set_xticks(cameras, [str(c) for c in cameras])
            axis.set_xlabel("cameras (each on its own bus)")
            axis.legend()
            axis.grid(alpha=0.3)
        fig.tight_layout()
        fig.savefig(os.path.join(directory, "throughput-by-cameras.png"), dpi=100)
        plt.close(fig)

    # FIFO loss of both read styles against the sensor's rate.
    fig, (loss, idle) = plt.subplots(1, 2, figsize=(11, 4.2))
    for base, label, marker in (("Fifo/split", "split read (every chunk queued)", "o"),
                                ("Fifo/one_at_a_time", "one read at a time", "s")):
        points = sorted((r["sensor_rate"], r) for r in ok if r["base"] == base)
        if not points:
            continue
        rates = [p for p, _ in points]
        loss.plot(rates, [100 * r["lost_fraction"] for _, r in points], marker=marker, label=label)
        idle.plot(rates, [100 * r["idle_microframes"] / max(r["microframes"], 1) for _, r in points], marker=marker,
                  label=label)
    loss.set_ylabel("frame bytes lost in the FIFO (%)")
    loss.set_title("sensor FIFO of 2 KiB")
    idle.set_ylabel("idle microframes during the frame (%)")
    idle.set_title("link idle")
    for axis in (loss, idle):
        axis.set_xlabel("sensor rate (fraction of 53.248 MB/s)")
        axis.set_ylim(bottom=0)
        axis.legend()
        axis.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(os.path.join(directory, "fifo-loss.png"), dpi=100)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("json", help="the output of lumora_bench --benchmark_out=FILE")
    parser.add_argument("--plots", metavar="DIR", help="draw the plots into DIR")
    options = parser.parse_args()
    context, runs = load(options.json)
    print(table(context, runs))
    if options.plots:
        plots(runs, options.plots)
        print(f"plots: {', '.join(sorted(f for f in os.listdir(options.plots) if f.endswith('.png')))} "
              f"in {options.plots}")
    # A missed target is the table's to show; a benchmark that could not run fails the report.
    return 1 if any(r["error"] for r in runs) else 0


if __name__ == "__main__":
    sys.exit(main())
