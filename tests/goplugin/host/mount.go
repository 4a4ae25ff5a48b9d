package host

import (
	"context"
	"crypto/rand"
	"encoding/json"
	"errors"
	"fmt"
	"math/big"
	"sync/atomic"
	"time"

	"github.com/openbao/openbao/sdk/v2/plugin/pb"
	"google.golang.org/grpc"
	"google.golang.org/grpc/metadata"
)

// Mount is one mount of the plugin: its multiplex id, its storage and the
// brokered server through which the plugin reaches that storage.
type Mount struct {
	ID      string
	Storage *Storage
	backend pb.BackendClient
	// created is closed once the broker made the server; served once it
	// stopped serving.
	created chan struct{}
	served  chan struct{}
	server  atomic.Pointer[grpc.Server]
}

// NewMultiplexID makes the random 10-character base62 id OpenBao gives each
// mount client.
func NewMultiplexID() string {
	const alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
	id := make([]byte, 10)
	for i := range id {
		n, err := rand.Int(rand.Reader, big.NewInt(int64(len(alphabet))))
		if err != nil {
			panic(err)
		}
		id[i] = alphabet[n.Int64()]
	}
	return string(id)
}

// Mount announces a brokered storage and system view for a new mount and
// calls Setup with the mount's multiplex id, then Initialize, as OpenBao
// does when it enables an auth method.
func (p *Process) Mount(name string, config map[string]string) (*Mount, error) {
	m, err := p.MountSetupOnly(name, config)
	if err != nil {
		return nil, err
	}
	ctx, cancel := m.Context()
	defer cancel()
	reply, err := m.backend.Initialize(ctx, &pb.InitializeArgs{})
	if err != nil {
		return nil, fmt.Errorf("initialize: %w", err)
	}
	if reply.Err != nil && reply.Err.ErrMsg != "" {
		return nil, fmt.Errorf("initialize: %s", reply.Err.ErrMsg)
	}
	return m, nil
}

// MountSetupOnly is Mount without Initialize. As in OpenBao's backend
// client, go-plugin's broker serves the mount's storage with the host's
// TLS, which requires the plugin's certificate of every caller.
func (p *Process) MountSetupOnly(name string, config map[string]string) (*Mount, error) {
	m := &Mount{
		ID:      NewMultiplexID(),
		Storage: NewStorage(),
		backend: pb.NewBackendClient(p.conn),
		created: make(chan struct{}),
		served:  make(chan struct{}),
	}
	brokerID := p.broker.NextId()
	go func() {
		defer close(m.served)
		p.broker.AcceptAndServe(brokerID, func(opts []grpc.ServerOption) *grpc.Server {
			s := grpc.NewServer(opts...)
			pb.RegisterStorageServer(s, m.Storage)
			pb.RegisterSystemViewServer(s, &systemView{})
			m.server.Store(s)
			close(m.created)
			return s
		})
	}()

	full := map[string]string{"plugin_name": name, "plugin_type": "auth", "plugin_version": ""}
	for k, v := range config {
		full[k] = v
	}
	ctx, cancel := m.Context()
	defer cancel()
	reply, err := m.backend.Setup(ctx, &pb.SetupArgs{BrokerID: brokerID, Config: full, BackendUUID: NewMultiplexID()})
	if err == nil && reply.Err != "" {
		err = errors.New(reply.Err)
	}
	if err != nil {
		m.stopServing(0)
		return nil, fmt.Errorf("setup: %w", err)
	}
	return m, nil
}

// Context carries the mount's multiplex id, as every backend call of
// OpenBao's does, and the host's call timeout.
func (m *Mount) Context() (context.Context, context.CancelFunc) {
	ctx, cancel := context.WithTimeout(context.Background(), CallTimeout)
	return metadata.AppendToOutgoingContext(ctx, "multiplex_id", m.ID), cancel
}

// Backend is the plugin's backend service; calls need Context's metadata.
func (m *Mount) Backend() pb.BackendClient { return m.backend }

// Cleanup unmounts: the backend's Cleanup, then the brokered server stops.
func (m *Mount) Cleanup() error {
	ctx, cancel := m.Context()
	defer cancel()
	_, err := m.backend.Cleanup(ctx, &pb.Empty{})
	m.stopServing(CallTimeout)
	if err != nil {
		return fmt.Errorf("cleanup: %w", err)
	}
	return nil
}

// stopServing stops the brokered server once the broker has made it, as
// OpenBao's Cleanup does. A plugin that never dialled it leaves the
// broker's accept to time out on its own.
func (m *Mount) stopServing(wait time.Duration) {
	select {
	case <-m.created:
		m.server.Load().GracefulStop()
		<-m.served
	case <-time.After(wait):
	}
}

// Type asks for the backend type (2 is an auth method).
func (m *Mount) Type() (uint32, error) {
	ctx, cancel := m.Context()
	defer cancel()
	reply, err := m.backend.Type(ctx, &pb.Empty{})
	if err != nil {
		return 0, err
	}
	return reply.Type, nil
}

// SpecialPaths returns the unauthenticated (login) paths.
func (m *Mount) SpecialPaths() ([]string, error) {
	ctx, cancel := m.Context()
	defer cancel()
	reply, err := m.backend.SpecialPaths(ctx, &pb.Empty{})
	if err != nil {
		return nil, err
	}
	if reply.Paths == nil {
		return nil, nil
	}
	return reply.Paths.Unauthenticated, nil
}

// Reply is a HandleRequest answer in the host's terms.
type Reply struct {
	Data     map[string]interface{} // nil when the plugin answered nothing
	Warnings []string
	Auth     *pb.Auth
	ErrType  uint32 // 0 without an error kind
	ErrMsg   string
	HasErr   bool
}

// ErrorText is the error response's message, or "".
func (r *Reply) ErrorText() string {
	if r.Data == nil {
		return ""
	}
	s, _ := r.Data["error"].(string)
	return s
}

// Request sends one HandleRequest. data may be nil.
func (m *Mount) Request(op, path string, data map[string]interface{}, unauthenticated bool) (*Reply, error) {
	req, err := newRequest(op, path, data, unauthenticated)
	if err != nil {
		return nil, err
	}
	ctx, cancel := m.Context()
	defer cancel()
	reply, err := m.backend.HandleRequest(ctx, &pb.HandleRequestArgs{Request: req})
	if err != nil {
		return nil, err
	}
	return decodeReply(reply)
}

// Write is what OpenBao does for a PUT or POST: the existence check first,
// then create when the check found a path whose item does not exist, else
// update.
func (m *Mount) Write(path string, data map[string]interface{}, unauthenticated bool) (*Reply, string, error) {
	req, err := newRequest("update", path, data, unauthenticated)
	if err != nil {
		return nil, "", err
	}
	ctx, cancel := m.Context()
	defer cancel()
	check, err := m.backend.HandleExistenceCheck(ctx, &pb.HandleExistenceCheckArgs{Request: req})
	if err != nil {
		return nil, "", fmt.Errorf("existence check: %w", err)
	}
	if check.Err != nil && check.Err.ErrType != 6 {
		return &Reply{HasErr: true, ErrType: check.Err.ErrType, ErrMsg: check.Err.ErrMsg}, "", nil
	}
	op := "update"
	if check.CheckFound && !check.Exists {
		op = "create"
	}
	reply, err := m.Request(op, path, data, unauthenticated)
	return reply, op, err
}

func newRequest(op, path string, data map[string]interface{}, unauthenticated bool) (*pb.Request, error) {
	text := []byte("null")
	if data != nil {
		var err error
		if text, err = json.Marshal(data); err != nil {
			return nil, err
		}
	}
	return &pb.Request{
		ID:              NewMultiplexID(),
		Operation:       op,
		Path:            path,
		Data:            string(text),
		MountPoint:      "auth/test/",
		Unauthenticated: unauthenticated,
		Connection:      &pb.Connection{RemoteAddr: "127.0.0.1"},
	}, nil
}

func decodeReply(reply *pb.HandleRequestReply) (*Reply, error) {
	r := &Reply{}
	if reply.Err != nil {
		r.HasErr = true
		r.ErrType = reply.Err.ErrType
		r.ErrMsg = reply.Err.ErrMsg
	}
	if reply.Response != nil {
		if err := json.Unmarshal([]byte(reply.Response.Data), &r.Data); err != nil {
			return nil, fmt.Errorf("response data %q: %w", reply.Response.Data, err)
		}
		if r.Data == nil {
			r.Data = map[string]interface{}{}
		}
		r.Warnings = reply.Response.Warnings
		r.Auth = reply.Response.Auth
		if r.Auth != nil && (r.Auth.LeaseOptions == nil || r.Auth.LeaseOptions.IssueTime == nil) {
			return nil, errors.New("a sign-in without a lease issue time")
		}
	}
	return r, nil
}
