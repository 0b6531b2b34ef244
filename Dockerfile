# A container image of Torvid serving the sample site on port 8080, logs on the standard
# streams, as a user without privileges; SIGTERM drains (TORVID_DRAIN_MS) and exits 0.
#   docker build -t torvid .
#   docker run --rm --init -p 8080:8080 torvid
# --init puts a small init process at PID 1, which reaps what a CGI program may leave
# behind; the server itself needs none, since it takes SIGTERM and SIGINT itself. Serve
# another site by mounting it on /srv/torvid/www (read-only is enough).

# The build stage: compilers and build tools, none of which reach the runtime image.
FROM debian:12-slim AS build
RUN apt-get update \
 && apt-get install -y --no-install-recommends g++ cmake ninja-build \
 && rm -rf /var/lib/apt/lists/*
WORKDIR /src
# Only what the server and the sample site's program are built from.
COPY CMakeLists.txt ./
COPY cmake cmake
COPY platform platform
COPY base base
COPY http http
COPY net net
COPY model model
COPY log log
COPY static static
COPY cgi cgi
COPY plugin plugin
COPY core core
COPY examples examples
COPY models models
RUN cmake -S . -B /build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
 && cmake --build /build --target torvid cgi_hello \
 && strip /build/torvid models/cgi/hello.exe \
 && rm models/cgi/hello.c

# The runtime image: the C++ runtime the slim base has already, the server, the site.
FROM debian:12-slim
RUN useradd --system --uid 10001 --user-group --home-dir /srv/torvid --no-create-home \
        --shell /usr/sbin/nologin torvid
COPY --from=build /build/torvid /usr/local/bin/torvid
COPY --from=build /src/models /srv/torvid/www
USER 10001:10001
WORKDIR /srv/torvid
# A log folder of "-": access records on standard output, error lines on standard error,
# where the container's log collector reads them. Nothing in the image is written to.
ENV TORVID_HTML_CHARSET=utf-8 \
    TORVID_DRAIN_MS=10000
EXPOSE 8080
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/torvid"]
CMD ["/srv/torvid/www", "8080", "0.0.0.0", "-"]
