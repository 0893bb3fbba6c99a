# The record store's rows of scripts/bench.sh (sourced by it: $build, $work, $rows, $notes, $flash,
# $line, flash_timed and line_figures are its). One million records, as tarvik-flash writes them,
# go in through tarvik-line push and, for comparison, through each engine's own bulk path: one
# transaction of INSERTs fed to sqlite3, and COPY through psql into a server of the script's own
# (initdb in a temporary folder, run as nobody when the script runs as root). The hourly query and
# the report are timed against the same aggregate run by the engine's own client.
records_bench() {
  local tool=$build/tools/tarvik-line/tarvik-line rb=$work/records n=1000000
  mkdir -p "$rb"
  echo "== records (load average $(cut -d' ' -f1-3 /proc/loadavg))"
  # A line's records over about a week: 20 stations, 2 % failed.
  awk -v n=$n 'BEGIN {
    srand(7)
    for (i = 0; i < n; i++) {
      t = 1797206400 + int(i * 0.6); h = int(t / 3600) % 24; d = 14 + int((t - 1797206400) / 86400)
      m = int(t / 60) % 60; s = t % 60
      id = sprintf("%08x%08x%08x%08x", i, int(rand() * 2^31), int(rand() * 2^31), int(rand() * 2^31))
      result = (rand() < 0.02) ? "failed" : "passed"
      printf "{\"schema\":2,\"id\":\"%s\",\"station\":\"st-%02d\",\"start\":\"2026-12-%02dT%02d:%02d:%02d.000Z\",\"end\":\"2026-12-%02dT%02d:%02d:%02d.500Z\",\"seconds\":0.500,\"package\":\"product.gini\",\"sha256\":\"%064d\",\"imageSize\":262144,\"checksum\":4660,\"link\":\"hid\",\"location\":\"1-1.%d\",\"serialNumber\":\"SN%08d\",\"node\":\"/dev/hidraw%d\",\"result\":\"%s\",\"value\":%s,\"reason\":\"%s\",\"bytesWritten\":262144}\n",
        id, i % 20, d, h, m, s, d, h, m, s, 0, i % 7 + 1, i, i % 7, result, result == "passed" ? "0" : "2",
        result == "passed" ? "" : "no valid answer after 3 sendings of a frame"
    }
  }' >"$rb/line.jsonl"
  # The same rows as the store keeps them, for the engines' own bulk paths: CSV for COPY, SQL for
  # sqlite3 (the JSON line itself is one of the columns).
  awk -F'"' '{
    for (i = 2; i < NF; i += 2) v[$i] = $(i + 2)
    printf "%s\t%s\t%d\t%d\t%s\t%s\t%s\t%s\t%s\t%s\t0\t%s\n", v["id"], v["station"], 0, 0, substr(v["end"], 1, 13),
      v["package"], v["location"], v["serialNumber"], v["result"], v["reason"], $0
  }' "$rb/line.jsonl" >"$rb/rows.tsv"
  local schema="CREATE TABLE tarvik_records (id TEXT PRIMARY KEY, station TEXT NOT NULL, start_ms BIGINT NOT NULL,
    end_ms BIGINT NOT NULL, hour TEXT NOT NULL, package TEXT NOT NULL, location TEXT NOT NULL,
    serial_number TEXT NOT NULL, result TEXT NOT NULL, reason TEXT NOT NULL, simulated SMALLINT NOT NULL,
    line TEXT NOT NULL);
    CREATE INDEX tarvik_records_serial ON tarvik_records (serial_number, start_ms);
    CREATE INDEX tarvik_records_hour ON tarvik_records (hour, station);
    CREATE INDEX tarvik_records_end ON tarvik_records (end_ms);"
  local hourly="SELECT hour, SUM(CASE WHEN result = 'passed' THEN 1 ELSE 0 END), SUM(CASE WHEN result = 'failed'
    THEN 1 ELSE 0 END), SUM(CASE WHEN result = 'stopped' THEN 1 ELSE 0 END) FROM tarvik_records WHERE simulated <= 0
    GROUP BY hour ORDER BY hour;"
  seconds() { local s=$SECONDS t; t=$(date +%s.%N); "$@" >/dev/null 2>"$rb/last.err" || { cat "$rb/last.err" >&2; return 1; }; echo "$(date +%s.%N) - $t" | bc; }

  # SQLite.
  {
    echo "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; $schema BEGIN;"
    awk -F'\t' '{
      for (i = 1; i <= NF; i++) gsub(/'"'"'/, "'"'"''"'"'", $i)
      printf "INSERT INTO tarvik_records VALUES ('"'"'%s'"'"','"'"'%s'"'"',%s,%s,'"'"'%s'"'"','"'"'%s'"'"','"'"'%s'"'"','"'"'%s'"'"','"'"'%s'"'"','"'"'%s'"'"',%s,'"'"'%s'"'"');\n", $1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12
    }' "$rb/rows.tsv"
    echo "COMMIT;"
  } >"$rb/insert.sql"
  local t_sqlite t_push t_q_sqlite t_q_line t_report
  t_sqlite=$(seconds sqlite3 "$rb/engine.db" ".read $rb/insert.sql")
  t_push=$(seconds "$tool" push --db "sqlite:$rb/line.db" "$rb/line.jsonl")
  t_q_sqlite=$(seconds sqlite3 "$rb/line.db" "$hourly")
  t_q_line=$(seconds "$tool" query --db "sqlite:$rb/line.db" --by hour)
  t_report=$(seconds "$tool" report --db "sqlite:$rb/line.db" -o "$rb/line.html")
  awk -v a="$t_sqlite" -v b="$t_push" -v qe="$t_q_sqlite" -v ql="$t_q_line" -v r="$t_report" -v n=$n 'BEGIN {
    x = a / b; printf "| tarvik-line push of %d records into SQLite: records per second | %.0f | sqlite3, the same rows in one transaction: %.0f | %.2f | >= 0.5 | %s |\n", n, n / b, n / a, x, (x >= 0.5) ? "yes" : "**no**"
    x = ql / qe; printf "| tarvik-line query --by hour over %d records (SQLite) | %.2f s | sqlite3, the same aggregate: %.2f s | %.2f | <= 1.5 | %s |\n", n, ql, qe, x, (x <= 1.5) ? "yes" : "**no**"
    x = r / ql; printf "| tarvik-line report over %d records (SQLite) | %.2f s | the query --by hour: %.2f s | %.2f | <= 3 | %s |\n", n, r, ql, x, (x <= 3) ? "yes" : "**no**"
  }' | tee -a "$rows"

  # PostgreSQL, on a server of the script's own.
  local bin pg=$rb/pg port run_as=()
  bin=$(pg_config --bindir 2>/dev/null)
  if [[ ! -x $bin/initdb ]]; then
    echo "| records on PostgreSQL | not measured: no PostgreSQL server installed | | | | |" >>"$rows"
    return 0
  fi
  mkdir -p "$pg/data" "$pg/socket"
  if [[ $(id -u) -eq 0 ]]; then
    chmod 711 "$rb" "$pg"
    chown nobody:nogroup "$pg/data" "$pg/socket"
    run_as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
  fi
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  "${run_as[@]}" "$bin/initdb" -D "$pg/data" -U tarvik -E UTF8 --locale=C --auth=trust >/dev/null &&
    "${run_as[@]}" "$bin/pg_ctl" -D "$pg/data" -l "$pg/data/log" -w -o "-p $port -k $pg/socket -c listen_addresses=127.0.0.1" start >/dev/null || {
    echo "| records on PostgreSQL | not measured: the server did not start | | | | |" >>"$rows"
    return 0
  }
  local psql=(psql -X -q -h 127.0.0.1 -p "$port" -U tarvik)
  "${psql[@]}" -d postgres -c "CREATE DATABASE engine" -c "CREATE DATABASE line" >/dev/null
  "${psql[@]}" -d engine -c "$schema" >/dev/null
  local url="postgresql://tarvik@127.0.0.1:$port/line" t_copy t_pg_push t_q_pg t_q_pg_line
  t_copy=$(seconds "${psql[@]}" -d engine -c "\\copy tarvik_records FROM '$rb/rows.tsv' WITH (FORMAT text)")
  t_pg_push=$(seconds "$tool" push --db "$url" "$rb/line.jsonl")
  t_q_pg=$(seconds "${psql[@]}" -d line -c "$hourly")
  t_q_pg_line=$(seconds "$tool" query --db "$url" --by hour)
  "${run_as[@]}" "$bin/pg_ctl" -D "$pg/data" -m fast -w stop >/dev/null
  awk -v a="$t_copy" -v b="$t_pg_push" -v qe="$t_q_pg" -v ql="$t_q_pg_line" -v n=$n 'BEGIN {
    x = a / b; printf "| tarvik-line push of %d records into PostgreSQL: records per second | %.0f | COPY of the same rows (psql): %.0f | %.2f | >= 0.5 | %s |\n", n, n / b, n / a, x, (x >= 0.5) ? "yes" : "**no**"
    x = ql / qe; printf "| tarvik-line query --by hour over %d records (PostgreSQL) | %.2f s | psql, the same aggregate: %.2f s | %.2f | <= 1.5 | %s |\n", n, ql, qe, x, (x <= 1.5) ? "yes" : "**no**"
  }' | tee -a "$rows"
}
