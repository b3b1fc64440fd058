// The page's one route "/" (the window opens index.html, which is the same
// page) and a plain error view for every other path.
import { LocationProvider, Route, Router } from 'preact-iso/router';
import { AppLayout } from './views/AppLayout.jsx';

export function ErrorView({ status = 404, message = 'Not Found' }) {
  return (
    <div class="error-view">
      <h1>{status}</h1>
      <p>{message}</p>
    </div>
  );
}

export function App() {
  return (
    <LocationProvider>
      <Router>
        <Route path="/" component={AppLayout} />
        <Route path="/index.html" component={AppLayout} />
        <Route default component={ErrorView} />
      </Router>
    </LocationProvider>
  );
}
