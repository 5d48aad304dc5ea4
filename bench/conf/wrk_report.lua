-- wrk script for bench/load: the heads a connection sends, optional pipelining, and one
-- machine-readable result line at the end.
-- Arguments after "--": the pipelining depth (default 1), and the heads (default "same"):
--   same   wrk's own GET / with its Host field, the same bytes every time;
--   proxy  what a proxy or a load balancer forwards: GET /?id=N with Host, User-Agent, Accept,
--          X-Forwarded-For and X-Request-Id, about 190 bytes, each head different from the one
--          before (the id, the forwarded-for address and the request id count up);
--   long   the proxy head with a Cookie field of 2,000 bytes, about 2.2 KB.
-- With depth N every write carries N requests (N different heads but for "same") and the next
-- batch leaves only when all N responses have arrived.

-- setup() runs for each thread in the main state before the thread starts; it numbers the threads,
-- so that each thread's ids are its own: id = count * 100 + thread.
local threads = 0
function setup(thread)
  thread:set("thread_number", threads)
  threads = threads + 1
end

local PROXY = "GET /?id=%d HTTP/1.1\r\n" ..
  "Host: %s\r\n" ..
  "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Firefox/128.0\r\n" ..
  "Accept: */*\r\n" ..
  "X-Forwarded-For: 10.%d.%d.%d\r\n" ..
  "X-Request-Id: %016x\r\n"

-- A Cookie field of `bytes` bytes in all (its name, the values, the line end), as a site's cookies
-- look: name=value pairs of hex digits.
local function cookie_field(bytes)
  local parts, size, i = {}, #"Cookie: " + 2, 0
  while size < bytes do
    local pair = string.format("c%02d=%08x%08x%08x%08x", i, (i * 2654435761) % 4294967296,
                               (i * 40503 + 7) % 4294967296, (i * 2246822519) % 4294967296,
                               (i * 3266489917 + 1) % 4294967296)
    local add = #pair + (i > 0 and 2 or 0)
    if size + add > bytes then
      pair = pair:sub(1, bytes - size - (i > 0 and 2 or 0))
      add = bytes - size
    end
    parts[#parts + 1] = pair
    size = size + add
    i = i + 1
  end
  return "Cookie: " .. table.concat(parts, "; ") .. "\r\n"
end

function init(args)
  local depth = tonumber(args[1] or "1") or 1
  local heads = args[2] or "same"
  if heads == "same" then
    if depth > 1 then
      local batch = string.rep(wrk.format(nil, "/"), depth)
      request = function() return batch end
    end
    return
  end
  if heads ~= "proxy" and heads ~= "long" then
    error("unknown heads: " .. heads)
  end
  local host = wrk.headers["Host"]
  local tail = (heads == "long" and cookie_field(2000) or "") .. "\r\n"
  local me = thread_number or 0
  local count = 0
  local function head()
    count = count + 1
    local id = count * 100 + me
    return string.format(PROXY, id, host, math.floor(count / 65536) % 256, math.floor(count / 256) % 256,
                         count % 256, id) .. tail
  end
  if depth == 1 then
    request = head
  else
    local batch = {}
    request = function()
      for i = 1, depth do batch[i] = head() end
      return table.concat(batch)
    end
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
