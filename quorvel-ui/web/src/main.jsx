// Entry module: installs the event sink of the program bridge and shows the page.
import { render } from 'preact';
import './bridge.js';
import { App } from './App.jsx';

render(<App />, document.getElementById('app'));
