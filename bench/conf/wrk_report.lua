-- wrk script for bench/load: optional pipelining, and one machine-readable result line at the end.
-- Arguments after "--": the pipelining depth (default 1). With depth N every write carries N
-- requests and the next batch leaves only when all N responses have arrived.

function init(args)
  local depth = tonumber(args[1] or "1") or 1
  if depth > 1 then
    local batch = string.rep(wrk.format(nil, "/"), depth)
    request = function() return batch end
  end
end

-- Latency percentiles are in microseconds; in pipelined runs one sample covers one batch.
function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "WRK_RESULT requests=%d bytes=%d duration_us=%d p50_us=%d p99_us=%d " ..
    "connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.bytes, summary.duration,
    latency:percentile(50.0), latency:percentile(99.0),
    e.connect, e.read, e.write, e.status, e.timeout))
end
