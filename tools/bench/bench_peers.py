#!/usr/bin/env python3
"""Times the networks of bench_torch_sd.py and bench_torch_flux.py in ONNX
Runtime and OpenVINO: the same PyTorch modules with the same weights and
inputs (their build_network), exported to ONNX once, then run by

  ort        ONNX Runtime's CPU provider, F32;
  ov-f32     OpenVINO's CPU plugin with its inference precision set to f32;
  ov-default OpenVINO's CPU plugin as it comes (bf16 on CPUs with AVX-512
             BF16 or AMX).

Each peer runs in a process of its own (its peak resident size is its own),
on the given threads, makes one warm call and reports the median of
--repeat timed ones. Its output is checked against PyTorch's F32 output: a
relative L2 error above 1e-4 (F32 sides) or 5e-2 (the bf16 side) marks the
row failed, so that a fast wrong run does not count.

    <peers-python> tools/bench/bench_peers.py --net sd_unet --threads 4

The interpreter needs torch and diffusers (for the export) and onnx,
onnxscript, onnxruntime and openvino: tools/setup/peers-env.sh makes
<repo>/.peersenv with them. The last line printed is the JSON of the rows.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

TOOLS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, TOOLS)

NETS = ("sd_unet", "sd_vae", "flux")
PEERS = ("ort", "ov-f32", "ov-default")
# Greatest relative L2 error against PyTorch F32 for a row to count.
BOUND = {"ort": 1e-4, "ov-f32": 1e-4, "ov-default": 5e-2}


def build(net):
    if net == "flux":
        import bench_torch_flux

        return bench_torch_flux.build_network()
    import bench_torch_sd

    return bench_torch_sd.build_network("unet" if net == "sd_unet" else "vae")


def export(net, folder, threads):
    """PyTorch's F32 output and the ONNX file of the network (weights beside
    it as external data) in folder; the inputs go to inputs.npz."""
    import numpy as np
    import torch

    torch.set_num_threads(threads)
    with torch.inference_mode():
        model, inputs, forward = build(net)
        ref = forward(*inputs).float().numpy()

    class Wrapped(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.model = model

        def forward(self, *xs):
            return forward(*xs)

    names = ["in%d" % i for i in range(len(inputs))]
    path = os.path.join(folder, "net.onnx")
    with torch.no_grad():
        try:
            # The TorchScript exporter: fast and enough for these modules.
            torch.onnx.export(Wrapped().eval(), inputs, path, dynamo=False, opset_version=18, input_names=names,
                              output_names=["out"], do_constant_folding=True)
        except Exception as e:  # noqa: BLE001 - fall back to the other exporter
            print("TorchScript export failed (%s), exporting through torch.export" % e, file=sys.stderr)
            for f in os.listdir(folder):
                os.unlink(os.path.join(folder, f))
            torch.onnx.export(Wrapped().eval(), inputs, path, dynamo=True, input_names=names, output_names=["out"],
                              external_data=True)
    np.savez(os.path.join(folder, "inputs.npz"), **{n: t.numpy() for n, t in zip(names, inputs)})
    np.save(os.path.join(folder, "ref.npy"), ref)
    return path


def vm_hwm_mib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return -1.0


def run_peer(peer, folder, threads, repeat):
    """One peer on the exported network: warm call, median of repeat timed
    calls, its relative L2 error against PyTorch F32."""
    import numpy as np

    feeds = dict(np.load(os.path.join(folder, "inputs.npz")))
    ref = np.load(os.path.join(folder, "ref.npy"))
    path = os.path.join(folder, "net.onnx")
    if peer == "ort":
        import onnxruntime as ort

        so = ort.SessionOptions()
        so.intra_op_num_threads = threads
        so.inter_op_num_threads = 1
        so.execution_mode = ort.ExecutionMode.ORT_SEQUENTIAL
        so.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_ALL
        sess = ort.InferenceSession(path, so, providers=["CPUExecutionProvider"])
        call = lambda: sess.run(None, feeds)[0]
        version = ort.__version__
        precision = "f32"
    else:
        import openvino as ov

        core = ov.Core()
        config = {"INFERENCE_NUM_THREADS": threads, "PERFORMANCE_HINT": "LATENCY", "NUM_STREAMS": 1}
        if peer == "ov-f32":
            config["INFERENCE_PRECISION_HINT"] = "f32"
        compiled = core.compile_model(path, "CPU", config)
        request = compiled.create_infer_request()
        hint = compiled.get_property("INFERENCE_PRECISION_HINT")
        precision = hint.to_string() if hasattr(hint, "to_string") else str(hint)

        def call():
            request.infer(feeds)
            return request.get_output_tensor(0).data.copy()

        version = ov.__version__
    out = call()
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - start)
    out = np.asarray(out, dtype=np.float32)
    rel = float(np.linalg.norm((out - ref).ravel().astype(np.float64)) / np.linalg.norm(ref.ravel().astype(np.float64)))
    return {"peer": peer, "seconds": sorted(times)[len(times) // 2], "all_seconds": times, "rel_l2": rel,
            "bound": BOUND[peer], "ok": bool(np.isfinite(rel) and rel <= BOUND[peer]), "precision": precision,
            "version": version, "peak_rss_MiB": vm_hwm_mib(), "threads": threads}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--net", choices=NETS, required=True)
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeat", type=int, default=3, help="timed calls after the warm one (median)")
    ap.add_argument("--peers", default=",".join(PEERS), help="comma-separated: " + ", ".join(PEERS))
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--folder", help=argparse.SUPPRESS)
    a = ap.parse_args()

    if a.child:
        print(json.dumps(run_peer(a.child, a.folder, a.threads, a.repeat)))
        return
    peers = [p for p in a.peers.split(",") if p]
    for p in peers:
        if p not in PEERS:
            ap.error("unknown peer %s" % p)
    folder = tempfile.mkdtemp(prefix="qd_peers_")
    rows = []
    try:
        t0 = time.time()
        # The export in a process of its own: its memory is gone before the
        # peers load.
        proc = subprocess.run([sys.executable, __file__, "--net", a.net, "--threads", str(a.threads), "--child",
                               "export", "--folder", folder], capture_output=True, text=True)
        if proc.returncode != 0:
            raise SystemExit("export of %s failed: %s" % (a.net, proc.stderr.strip().splitlines()[-3:]))
        print("exported %s in %.0f s" % (a.net, time.time() - t0), file=sys.stderr, flush=True)
        for p in peers:
            proc = subprocess.run([sys.executable, __file__, "--net", a.net, "--threads", str(a.threads), "--repeat",
                                   str(a.repeat), "--child", p, "--folder", folder], capture_output=True, text=True)
            if proc.returncode != 0:
                rows.append({"peer": p, "failed": " | ".join((proc.stdout + proc.stderr).strip().splitlines()[-3:])})
            else:
                rows.append(json.loads(proc.stdout.strip().splitlines()[-1]))
            r = rows[-1]
            print("%-10s %s" % (p, "failed: " + r["failed"] if "failed" in r else
                                "%.2f s, rel L2 %.2e (%s), %s" % (r["seconds"], r["rel_l2"], r["precision"],
                                                                 "ok" if r["ok"] else "WRONG")),
                  file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print(json.dumps({"net": a.net, "rows": rows}))


if __name__ == "__main__":
    if len(sys.argv) > 2 and "--child" in sys.argv and sys.argv[sys.argv.index("--child") + 1] == "export":
        a = argparse.ArgumentParser()
        a.add_argument("--net")
        a.add_argument("--threads", type=int)
        a.add_argument("--child")
        a.add_argument("--folder")
        o = a.parse_args()
        export(o.net, o.folder, o.threads)
    else:
        main()
