-- wrk script: POST /invoke/greet with the bridge token from HALCYRA_TOKEN.
wrk.method = "POST"
wrk.body = '{"name":"Ann"}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer " .. (os.getenv("HALCYRA_TOKEN") or "")
