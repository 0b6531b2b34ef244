-- wrk script of bench/compare: sends the Connection header named after "--" (keep-alive or
-- close) and prints one line of figures that the runner reads, after wrk's own report.
--   wrk ... -s bench/wrk_report.lua URL -- keep-alive
init = function(args)
  if args[1] ~= nil and args[1] ~= "" then wrk.headers["Connection"] = args[1] end
end

done = function(summary, latency, requests)
  local errors = summary.errors
  local seconds = summary.duration / 1e6
  io.write(string.format(
    "FIGURES requests=%d bytes=%d rps=%.1f mbps=%.2f p50_us=%d p99_us=%d " ..
    "connect=%d read=%d write=%d timeout=%d status=%d\n",
    summary.requests, summary.bytes, summary.requests / seconds, summary.bytes / seconds / 1e6,
    latency:percentile(50), latency:percentile(99),
    errors.connect, errors.read, errors.write, errors.timeout, errors.status))
end
